#include "app/command_line.hpp"

#include "app/instance_lock.hpp"
#include "app/resources.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "updater/repair.hpp"
#include "platform/file_manager.hpp"
#include "text/escaped.hpp"
#include "updater/updater.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace vantorix::app {
namespace {

constexpr const char* kUsage =
    "usage: vantorix [--version | --verify | --help]\n"
    "  with no option, starts the game and updates it first\n"
    "  --version  print the launcher's version and the game's\n"
    "  --verify   check every game file and fetch again those that are damaged or missing;\n"
    "             status 0 when all match or were mended, 1 otherwise\n"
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
    if (argc == 2 && option == "--verify")
        return runVerify(out, err);
    if (argc > 2)
        err << "vantorix: one option at a time, not " << argc - 1 << "\n";
    else
        err << "vantorix: unknown option: " << option << "\n";
    err << kUsage;
    return 2;
}

int runVerify(std::ostream& out, std::ostream& err) {
    const auto updater = updater::Updater::fromEnvironment(shippedGame());
    // A running launcher may be updating these very folders.
    const auto settings = platform::settingsFile(platform::processEnvironment())
                              .value_or(updater.dir().parent_path() / "settings.ini");
    const InstanceLock lock(settings.parent_path() / "launcher.lock");
    if (!lock.held()) {
        err << "vantorix: another launcher is running; quit it, then verify again\n";
        return 1;
    }
    // As at every start: an update cut short is finished or undone first.
    updater.prepare();
    out << "verifying the game files...\n" << std::flush;
    const updater::RepairHooks hooks{
        .fetching =
            [&](std::size_t total) {
                out << "fetching " << total << (total == 1 ? " file" : " files") << " from "
                    << updater.source() << "\n"
                    << std::flush;
            },
        .progress = {},
    };
    const auto report = updater::repair(updater, hooks);
    out << updater::summarize(report);
    return report.whole() ? 0 : 1;
}

} // namespace vantorix::app
