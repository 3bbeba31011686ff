#include "app/command_line.hpp"

#include "app/resources.hpp"
#include "platform/file_manager.hpp"
#include "text/escaped.hpp"
#include "updater/updater.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace vantorix::app {
namespace {

constexpr const char* kUsage = "usage: vantorix [--version | --help]\n"
                               "  with no option, starts the game and updates it first\n"
                               "  --version  print the launcher's version and the game's\n"
                               "  --help     print this text\n";

// The live folder's version marker, as the last update wrote it, fit for a terminal; nothing
// when no update is installed, and the game runs as it shipped. Read as the updater reads it:
// only a regular file in UTF-8, so that a FIFO or a device there cannot hold the program.
std::optional<std::string> installedGameVersion() {
    const auto updater = updater::Updater::fromEnvironment(shippedGame());
    const auto marker = platform::FileManager().readText(updater.live() / ".version");
    if (!marker)
        return std::nullopt;
    return text::escaped(*marker);
}

} // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
    if (argc <= 1)
        return std::nullopt;
    const std::string_view option = argv[1];
    if (argc == 2 && (option == "--help" || option == "-h")) {
        out << kUsage;
        return 0;
    }
    if (argc == 2 && option == "--version") {
        out << "vantorix " << VANTORIX_VERSION << "\n";
        if (const auto game = installedGameVersion())
            out << "game " << *game << " (installed by an update)\n";
        else
            out << "game as shipped with this launcher\n";
        return 0;
    }
    if (argc > 2)
        err << "vantorix: one option at a time, not " << argc - 1 << "\n";
    else
        err << "vantorix: unknown option: " << option << "\n";
    err << kUsage;
    return 2;
}

} // namespace vantorix::app
