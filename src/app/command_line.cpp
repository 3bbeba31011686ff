#include "app/command_line.hpp"

#include "app/game_version.hpp"
#include "platform/identity.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace vantorix::app {
namespace {

std::string usage() {
    return std::string("usage: ") + identity::programName + " [--version | --help]\n" +
           "  with no option, starts the game and updates it first\n"
           "  --version  print the launcher's version and the game's\n"
           "  --help     print this text\n";
}

} // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
    if (argc <= 1)
        return std::nullopt;
    const std::string_view option = argv[1];
    if (argc == 2 && (option == "--help" || option == "-h")) {
        out << usage();
        return 0;
    }
    if (argc == 2 && option == "--version") {
        out << identity::programName << " " << identity::launcherVersion << "\n";
        if (const auto game = installedGameVersion(); game.updated)
            out << "game " << game.version << " (installed by an update)\n";
        else
            out << "game " << game.version << " as shipped with this launcher\n";
        return 0;
    }
    if (argc > 2)
        err << identity::programName << ": one option at a time, not " << argc - 1 << "\n";
    else
        err << identity::programName << ": unknown option: " << option << "\n";
    err << usage();
    return 2;
}

} // namespace vantorix::app
