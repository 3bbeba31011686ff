/*
 * Runs npm as a child process to fill a cache folder for one package version, and returns the
 * node_modules folder inside it. A copy already in the cache is returned without starting npm.
 * Otherwise the install goes into a folder named after the process id and is renamed to its final
 * name only after npm has succeeded and the package folder exists. On failure that folder is
 * removed and the reason is left in `why`.
 */
#include "npm_install.hpp"

#include "temp_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vantorix::test {

namespace fs = std::filesystem;

std::optional<fs::path> npmInstall(const fs::path& cache, const std::string& name,
                                   const std::string& version, std::string& why) {
    const fs::path folder = cache / (name + "-" + version + "-installed");
    std::error_code ec;
    if (fs::is_directory(folder / "node_modules" / name, ec))
        return folder / "node_modules";
    // A folder of this process's own, so that two test programs installing at once do not
    // meet; the first to finish keeps its copy.
    const fs::path partial = folder.string() + ".partial-" + std::to_string(::getpid());
    fs::remove_all(partial, ec);
    fs::create_directories(partial, ec);
    const std::string log = (partial / "npm.log").string();
    std::vector<std::string> argv{"timeout",
                                  "300",
                                  "npm",
                                  "install",
                                  "--no-audit",
                                  "--no-fund",
                                  "--no-save",
                                  "--loglevel=error",
                                  "--prefix",
                                  partial.string(),
                                  name + "@" + version};
    // These point into the strings of `argv`, so `argv` must not change or go away before the
    // spawn.
    std::vector<char*> args;
    for (auto& argument : argv)
        args.push_back(argument.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the open of stdout: actions run in the order they are added, and this one
    // copies the log's descriptor.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // Stays -1 when the spawn fails, which sends that case into the failure branch below.
    int status = -1;
    if (::posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), environ) == 0)
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    posix_spawn_file_actions_destroy(&actions);

    if (status != 0 || !fs::is_directory(partial / "node_modules" / name, ec)) {
        std::string output;
        // The log may not exist if nothing was spawned; the message then ends without npm's
        // output.
        try {
            output = readFile(log);
        } catch (...) {
        }
        why = "npm install " + name + "@" + version +
              " failed (is node installed and the npm registry reachable?): " + output;
        fs::remove_all(partial, ec);
        return std::nullopt;
    }
    // Fails when another process has already put its non-empty folder there; that copy is then
    // used instead.
    fs::rename(partial, folder, ec);
    if (ec) {
        fs::remove_all(partial, ec);
        if (!fs::is_directory(folder / "node_modules" / name, ec)) {
            why = "cannot keep " + name + " in " + folder.string();
            return std::nullopt;
        }
    }
    return folder / "node_modules";
}

} // namespace vantorix::test
