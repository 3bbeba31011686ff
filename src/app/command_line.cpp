/*
 * Answers a launch that carries an option: text goes to the given streams and the result is an
 * exit status, while an empty optional lets the normal start go on. Exactly one option is
 * accepted, and the branches test for it in turn, so whatever falls through them is a usage error.
 * Verification takes the instance lock before it touches the game folders and keeps it until the
 * summary is printed.
 */
#include "app/command_line.hpp"

#include "app/game_version.hpp"
#include "app/instance_lock.hpp"
#include "app/resources.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/identity.hpp"
#include "updater/repair.hpp"
#include "platform/file_manager.hpp"
#include "updater/updater.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace vantorix::app {
namespace {

std::string usage() {
    return std::string("usage: ") + identity::programName + " [--version | --verify | --help]\n" +
           "  with no option, starts the game and updates it first\n"
           "  --version  print the launcher's version and the game's\n"
           "  --verify   check every game file and fetch again those that are damaged or missing;\n"
           "             status 0 when all match or were mended, 1 otherwise\n"
           "  --help     print this text\n";
}

} // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
    // argc counts the program's name too, and it may even be 0; argv[1] is read only once this
    // check has passed.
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
    if (argc == 2 && option == "--verify")
        return runVerify(out, err);
    // argc is at least 2 here. For `--verify --help` it is 3, and the message says 2.
    if (argc > 2)
        err << identity::programName << ": one option at a time, not " << argc - 1 << "\n";
    else
        err << identity::programName << ": unknown option: " << option << "\n";
    err << usage();
    return 2;
}

int runVerify(std::ostream& out, std::ostream& err) {
    const auto updater = updater::Updater::fromEnvironment(shippedGame());
    // A running launcher may be updating these very folders.
    const auto settings = platform::settingsFile(platform::processEnvironment())
                              .value_or(updater.dir().parent_path() / "settings.ini");
    // A named object, so the lock lasts until the function returns and covers both prepare() and
    // the repair. When no settings path is known and updater.dir() is /a/b, the lock file is
    // /a/launcher.lock.
    const InstanceLock lock(settings.parent_path() / "launcher.lock");
    if (!lock.held()) {
        err << identity::programName
            << ": another launcher is running; quit it, then verify again\n";
        return 1;
    }
    // As at every start: an update cut short is finished or undone first.
    updater.prepare();
    // Flushed so that the line appears before the check begins, even when the output is a pipe.
    out << "verifying the game files...\n" << std::flush;
    const updater::RepairHooks hooks{
        .fetching =
            [&](std::size_t total) {
                out << "fetching " << total << (total == 1 ? " file" : " files") << " from "
                    << updater.source() << "\n"
                    << std::flush;
            },
        .progress = {},
        .checking = {},
    };
    const auto report = updater::repair(updater, hooks);
    out << updater::summarize(report);
    return report.whole() ? 0 : 1;
}

} // namespace vantorix::app
