// What the launcher's end-to-end tests share: the launcher installed in a prefix of its own (so
// the shipped game is the test's), one run of it under Xvfb with its standard error kept, an
// update server that serves one version slowly or holds files back, and the screen and window
// probes that read the result from outside.
#pragma once

#include "script_server.hpp"
#include "temp_folder.hpp"
#include "x_session.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::test {

// Game files by relative path ("data/level1.json") and their bytes.
using Files = std::map<std::string, std::string>;

std::string sha256Hex(std::string_view bytes);

// Every regular file under `folder`, dot files included; empty when the folder is missing.
Files readTree(const std::filesystem::path& folder);
void writeTree(const std::filesystem::path& folder, const Files& files);

// The update document for `files`: {"version": ..., "files": {"/path": "<sha256>", ...}}.
std::string manifestJson(std::string_view version, const Files& files);

// A copy of the launcher in a temporary prefix: bin/vantorix, share/vantorix/game holding
// `shipped`, and the icons when the build has them. It finds its game through its own path, so
// the shipped version is whatever the test put there. The XDG folders lie in the prefix too.
class Install {
  public:
    // `launcher` is the executable to install: the build's own unless a test names another.
    explicit Install(const Files& shipped, const std::filesystem::path& launcher = {});

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path exe() const { return root_ / "bin/vantorix"; }
    std::filesystem::path dataHome() const { return root_ / "xdg/data"; }
    std::filesystem::path configHome() const { return root_ / "xdg/config"; }
    // The data folder and the live folder inside it.
    std::filesystem::path data() const { return dataHome() / "Vantorix"; }
    std::filesystem::path live() const { return data() / "game"; }
    std::filesystem::path settings() const { return configHome() / "Vantorix/settings.ini"; }
    // The build identity the launcher writes into ".bundle": the executable's size and
    // modification time in whole seconds.
    std::string stamp() const;

  private:
    TempFolder root_;
};

// One run of the installed launcher on `x`, with `updateUrl` as its update server (none: the
// variable is not set) and no session bus; `environment` ("NAME=value") is added last. Standard
// error goes to a file (`name`.log in the prefix) that the test reads. The destructor stops the
// process if it still runs.
class Launcher {
  public:
    Launcher(const Xvfb& x, const Install& install, const std::optional<std::string>& updateUrl,
             const std::string& name = "launcher", std::vector<std::string> environment = {});

    std::string log() const;
    // The texts of the "[update] ..." lines, in order, each checked for the log's line format.
    std::vector<std::string> updateLines() const;
    bool waitForLog(std::string_view text, Clock::duration timeout) const;
    std::optional<int> wait(Clock::duration timeout) { return child_.wait(Clock::now() + timeout); }
    pid_t pid() const { return child_.pid(); }

  private:
    std::filesystem::path logFile_;
    Child child_;
};

// An update server for one version on the scripted server. "/version.json" is answered at once;
// each file after `delay`, and those named in `held` only after release() (or never: a held
// request ends when the server stops).
class UpdateServer {
  public:
    UpdateServer(std::string version, Files files, std::chrono::milliseconds delay = {},
                 std::set<std::string> held = {});
    std::string origin() const { return server_.origin(); }
    void release();
    // How many requests for `target` ("/style.css") have arrived.
    std::size_t requests(std::string_view target) const;
    bool waitForRequests(std::size_t count, Clock::duration timeout) const;

  private:
    struct Gate;
    std::shared_ptr<Gate> gate_;
    ScriptServer server_;
};

// The files of a package from the npm registry, fetched with `npm pack` once and kept in the
// build tree; nothing (and why, in `why`) when npm or the registry cannot be reached.
std::optional<std::filesystem::path> npmPackage(const std::string& name, const std::string& version,
                                                std::string& why);

// What a test page reported through a request for "/report?TEXT" to an nginx whose access log
// is `log`: the `nth` such TEXT (from 0), percent-decoded, once it has come; nothing when it has
// not within `timeout`.
std::optional<std::string> pageReport(const std::filesystem::path& log, std::size_t nth,
                                      Clock::duration timeout);

// An address where nothing listens: the update check is refused at once.
inline const std::string unreachable = "http://127.0.0.1:9";

// Screenshots until one satisfies `holds`; that one, or nothing once `timeout` has passed.
std::optional<Screenshot> waitForScreen(const Xvfb& x,
                                        const std::function<bool(const Screenshot&)>& holds,
                                        Clock::duration timeout);

// The X ids of the visible windows titled `title` (the default build's launcher's title).
std::vector<std::string> launcherWindows(const Xvfb& x, const std::string& title = "VANTORIX");
// Waits for `count` launcher windows titled `title`; their ids, or nothing.
std::optional<std::vector<std::string>> waitForWindows(const Xvfb& x, std::size_t count,
                                                       Clock::duration timeout,
                                                       const std::string& title = "VANTORIX");
// With no window manager, focus goes where it is put: focus `window`, then press `keys`.
bool pressKeys(const Xvfb& x, const std::string& window, const std::string& keys);
// What a window manager's close button does: sends `window` the WM_DELETE_WINDOW message.
bool closeWindow(const Xvfb& x, const std::string& window);

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
std::optional<Size> windowSize(const Xvfb& x, const std::string& window);

// Where a window's top left corner is on the screen.
struct Position {
    int x = 0, y = 0;
    bool operator==(const Position&) const = default;
};
std::optional<Position> windowPosition(const Xvfb& x, const std::string& window);

// A way the player or the desktop session ends the launcher, done to `launcher` on `x` whose
// window is `window`; true once it was done. The page's own Quit is the key "x", which test pages
// bind to window.close().
struct WayOut {
    const char* name;
    std::function<bool(const Xvfb& x, Launcher& launcher, const std::string& window)> leave;
};
// Every way out: the close button (the window manager's message; a window manager must run),
// Ctrl+W, Ctrl+Q (the menu's Quit), the page's window.close() and SIGTERM.
const std::vector<WayOut>& waysOut();

// Keeps `shot` as a PPM file in the build tree's test artifacts, for a failure to be looked at
// later; returns where it went.
std::string keepScreenshot(const Screenshot& shot, const std::string& name);

} // namespace vantorix::test
