/*
 * Runs the real launcher on a virtual X display and lets a test watch it from outside. Install
 * lays out an executable with its shipped game, Launcher starts it with stderr going to a log
 * file, and UpdateServer answers a manifest and its files from memory. Tests act through xdotool,
 * X messages or signals, then poll the log, the screen, the window list or a web server's log
 * until a deadline. A wait that runs out returns false or an empty optional, so the test itself
 * can report what was missing.
 */
#include "harness.hpp"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <mutex>
#include <openssl/evp.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace vantorix::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives two lower-case digits per byte, so a SHA-256 digest is 64 characters long. manifestJson()
// writes file digests in this form.
std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
        throw std::runtime_error("sha256 failed");
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for two digits and the terminating nul. The format keeps a leading zero: byte 10
        // becomes "0a", not "a".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Keys are paths relative to the folder with forward slashes, the form writeTree() takes. A folder
// that does not exist reads as an empty tree; empty subfolders leave no entry.
Files readTree(const fs::path& folder) {
    Files files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return files;
    // This iterator has no error code, so a walk that fails part-way throws instead of returning
    // half a tree.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] = readFile(entry.path());
    return files;
}

void writeTree(const fs::path& folder, const Files& files) {
    for (const auto& [path, bytes] : files)
        writeFile(folder / path, bytes);
}

// Manifest paths carry a leading slash that the keys of Files lack. Version "2" with one file
// a.txt gives {"version": "2", "files": {"/a.txt": "..."}}, the dots being its digest.
std::string manifestJson(std::string_view version, const Files& files) {
    // The test's names and versions need no escaping.
    std::string json = "{\"version\": \"" + std::string(version) + "\", \"files\": {";
    // Empty before the first entry and a comma after it, so there is no trailing comma, which JSON
    // forbids. No files at all gives an empty object.
    const char* separator = "";
    for (const auto& [path, bytes] : files) {
        json += separator;
        json += "\"/" + path + "\": \"" + sha256Hex(bytes) + "\"";
        separator = ", ";
    }
    return json + "}}";
}

Install::Install(const Files& shipped, const fs::path& launcher) {
    const fs::path built = VANTORIX_EXE;
    fs::create_directories(root_ / "bin");
    // The install gets a copy of its own, whose size and modification time stamp() reads.
    // copy_file throws if the target already exists.
    fs::copy_file(launcher.empty() ? built : launcher, exe());
    writeTree(root_ / "share/vantorix/game", shipped);
    // The update screen shows the application icon; without it GTK draws a placeholder.
    const fs::path icons = built.parent_path().parent_path() / "share/icons";
    std::error_code ec;
    // A build without an icon folder is accepted: the error code turns a missing folder into
    // false, and the copy is skipped.
    if (fs::is_directory(icons, ec))
        fs::copy(icons, root_ / "share/icons", fs::copy_options::recursive);
}

// Has to match Updater::stamp(), because prepare() drops a live folder whose build marker differs
// by a single character. An executable of 1000 bytes modified at second 1700000000 gives
// "1000-1700000000". The updater truncates times before 1970 toward zero while tv_sec rounds down;
// from 1970 on both agree.
std::string Install::stamp() const {
    struct stat attributes {};
    if (::stat(exe().c_str(), &attributes) != 0)
        throw std::runtime_error("cannot stat the launcher");
    return std::to_string(attributes.st_size) + "-" + std::to_string(attributes.st_mtim.tv_sec);
}

namespace {

// Data, config and cache folders all point into the install, so a launch finds what earlier
// launches of the same install left and not the user's own files.
std::vector<std::string> launcherEnvironment(const Xvfb& x, const Install& install,
                                             const std::optional<std::string>& updateUrl,
                                             std::vector<std::string> extra) {
    // The empty bus address, rather than none, also keeps GLib from starting a bus for the
    // display through dbus-launch.
    std::vector<std::string> environment{x.environment(),
                                         "DBUS_SESSION_BUS_ADDRESS=",
                                         "NO_AT_BRIDGE=1",
                                         "XDG_DATA_HOME=" + install.dataHome().string(),
                                         "XDG_CONFIG_HOME=" + install.configHome().string(),
                                         "XDG_CACHE_HOME=" +
                                             (install.root() / "xdg/cache").string()};
    // Without a URL the variable is not added at all, rather than added with an empty value.
    if (updateUrl)
        environment.push_back("VANTORIX_UPDATE_URL=" + *updateUrl);
    environment.insert(environment.end(), std::make_move_iterator(extra.begin()),
                       std::make_move_iterator(extra.end()));
    return environment;
}

} // namespace

// The name picks the log file. A second launch in the same install needs another name if the first
// log is to survive, since the shell's redirection truncates the file. The paths reach the script
// as $0 and $1, so spaces or quotes in them need no escaping. The child's arguments read logFile_,
// which therefore must be declared before child_ in the class.
Launcher::Launcher(const Xvfb& x, const Install& install,
                   const std::optional<std::string>& updateUrl, const std::string& name,
                   std::vector<std::string> environment)
    : logFile_(install.root() / (name + ".log")),
      // No session bus: GTK then runs each launch as an instance of its own (with a warning),
      // which is what the launcher's own lock has to cope with. exec keeps the pid the
      // launcher's, so the child's status is the launcher's.
      child_({"sh", "-c", "exec \"$0\" 2>\"$1\"", install.exe().string(), logFile_.string()},
             launcherEnvironment(x, install, updateUrl, std::move(environment))) {}

// The shell creates the file a moment after the constructor returns; until then the log reads as
// empty.
std::string Launcher::log() const {
    std::error_code ec;
    return fs::exists(logFile_, ec) ? readFile(logFile_) : std::string();
}

// Strips time and process id: a line ending in "vantorix[77] [update] now on 2" yields "[update]
// now on 2". A line that mentions the tag but breaks the format is returned with a prefix, so that
// a comparison with the expected lines fails and shows it.
std::vector<std::string> Launcher::updateLines() const {
    static const std::regex format(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} vantorix\[\d+\] (.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
        if (line.find("[update]") == std::string::npos)
            continue;
        std::smatch match;
        if (!std::regex_match(line, match, format))
            lines.push_back("badly formatted: " + line);
        else if (match[1].str().starts_with("[update]"))
            lines.push_back(match[1].str());
    }
    return lines;
}

// Searches the whole log each time, so text written before the call counts too. The look comes
// before the deadline check: a timeout of zero still looks once, which lets a test use this as a
// plain condition.
bool Launcher::waitForLog(std::string_view text, Clock::duration timeout) const {
    for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(20ms)) {
        if (log().find(text) != std::string::npos)
            return true;
        if (Clock::now() > deadline)
            return false;
    }
}

// Shared by the server's handler and release(), which may run on different threads, hence the lock
// on both sides. It starts closed and, once opened, stays open.
struct UpdateServer::Gate {
    std::mutex mutex;
    bool open = false;
    bool isOpen() {
        std::lock_guard lock(mutex);
        return open;
    }
};

namespace {

std::string targetOf(const std::string& request) {
    const auto start = request.find(' ');
    // Without any space, start + 1 wraps round to 0; the check below rejects that case before
    // start is used. For "GET /a.txt HTTP/1.1" the spaces are at 3 and 10, which gives the six
    // characters "/a.txt".
    const auto end = request.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos)
        return "";
    return request.substr(start + 1, end - start - 1);
}

} // namespace

// The handler holds its own copies of the manifest and files and a share of the gate, so it
// depends on no member of this object. Names in held are keys of Files, without the leading slash.
UpdateServer::UpdateServer(std::string version, Files files, std::chrono::milliseconds delay,
                           std::set<std::string> held)
    : gate_(std::make_shared<Gate>()),
      server_([gate = gate_, manifest = manifestJson(version, files), files, delay,
               held = std::move(held)](ScriptServer::Exchange& exchange) {
          const std::string target = targetOf(exchange.request());
          // The manifest is answered at once, with neither delay nor gate, so a launcher can learn
          // of an update while its files are still held back.
          if (target == "/version.json") {
              exchange.send(
                  ScriptServer::response("200 OK", manifest, "Content-Type: application/json\r\n"));
              return;
          }
          const auto found = target.starts_with("/") ? files.find(target.substr(1)) : files.end();
          if (found == files.end()) {
              exchange.send(ScriptServer::response("404 Not Found", ""));
              return;
          }
          // When pause() returns false the handler gives up without an answer, here and in the
          // wait for the gate.
          if (!exchange.pause(delay))
              return;
          // Waits in short steps rather than on a condition variable, so that pause() can end the
          // wait even if release() is never called.
          if (held.contains(found->first))
              while (!gate->isOpen())
                  if (!exchange.pause(20ms))
                      return;
          exchange.send(ScriptServer::response("200 OK", found->second,
                                               "Content-Type: application/octet-stream\r\n"));
      }) {}

// Opens the gate for all held files together, including those not yet requested.
void UpdateServer::release() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
}

std::size_t UpdateServer::requests(std::string_view target) const {
    std::size_t count = 0;
    // The space after the target makes the match exact: "/a" does not count a request for "/a.js",
    // nor one with a query.
    for (const auto& line : server_.requestLines())
        count += line.starts_with("GET " + std::string(target) + " ") ? 1 : 0;
    return count;
}

bool UpdateServer::waitForRequests(std::size_t count, Clock::duration timeout) const {
    return server_.waitForRequests(count,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

// Returns the unpacked package from the cache, fetching it on first use. On failure the result is
// empty and why holds the reason.
std::optional<fs::path> npmPackage(const std::string& name, const std::string& version,
                                   std::string& why) {
    const fs::path folder = fs::path(VANTORIX_NPM_CACHE) / (name + "-" + version);
    std::error_code ec;
    if (fs::is_directory(folder / "package", ec))
        return folder / "package";
    // Unpacking happens beside the final folder, which gets its name only by the rename at the
    // end. An interrupted fetch thus never looks like a finished one; its remains are cleared
    // here.
    const fs::path partial = folder.string() + ".partial";
    fs::remove_all(partial, ec);
    fs::create_directories(partial, ec);
    // npm prints the archive's name once it has it; tar unpacks it as package/.
    Child pack({"sh", "-c",
                "cd \"$0\" && npm pack --silent \"$1\" 2>&1 | tail -n 1 > archive && "
                "tar xzf \"$(cat archive)\"",
                partial.string(), name + "@" + version},
               {}, true);
    const auto output = pack.readAll(Clock::now() + 120s);
    // The pipeline's status is that of tail, so a failing npm shows only when tar cannot open the
    // archive it was given. The message from npm is then in the archive file, which is why that is
    // added to the reason.
    if (pack.wait(Clock::now() + 10s) != 0 || !fs::is_directory(partial / "package", ec)) {
        why = "npm pack " + name + "@" + version +
              " failed (is the npm registry reachable?): " + output.value_or("") +
              readFile(partial / "archive");
        return std::nullopt;
    }
    fs::rename(partial, folder, ec);
    if (ec) {
        why = "cannot keep the package in " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    return folder / "package";
}

// Returns the very screenshot that satisfied the condition. The deadline is checked first, so
// unlike waitForLog() a zero timeout looks at nothing.
std::optional<Screenshot> waitForScreen(const Xvfb& x,
                                        const std::function<bool(const Screenshot&)>& holds,
                                        Clock::duration timeout) {
    // A short pause between screenshots leaves the processors to the launcher.
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        Screenshot shot = x.screenshot();
        if (holds(shot))
            return shot;
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> xdotoolOutput(const Xvfb& x, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child tool(argv, {x.environment()}, true);
    // The output is read to its end before the exit status is awaited; a tool blocked on a full
    // pipe would never exit.
    auto output = tool.readAll(Clock::now() + 10s);
    if (!output || tool.wait(Clock::now() + 10s) != 0)
        return std::nullopt;
    return output;
}

} // namespace

// The title becomes part of a regular expression, so special characters in it are not taken
// literally. No match and a failed xdotool both give an empty list.
std::vector<std::string> launcherWindows(const Xvfb& x, const std::string& title) {
    std::vector<std::string> ids;
    // xdotool matches names as case-blind regular expressions; anchoring keeps out "About
    // Vantorix". It fails when nothing matches.
    if (const auto output =
            xdotoolOutput(x, {"search", "--onlyvisible", "--name", "^" + title + "$"})) {
        std::istringstream in(*output);
        for (std::string id; in >> id;)
            ids.push_back(id);
    }
    return ids;
}

// The count must be met exactly, so this also waits for windows to go: the exit test waits for 2
// when the question appears and for 1 once it is answered.
std::optional<std::vector<std::string>> waitForWindows(const Xvfb& x, std::size_t count,
                                                       Clock::duration timeout,
                                                       const std::string& title) {
    for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(50ms)) {
        auto ids = launcherWindows(x, title);
        if (ids.size() == count)
            return ids;
        if (Clock::now() > deadline)
            return std::nullopt;
    }
}

bool pressKeys(const Xvfb& x, const std::string& window, const std::string& keys) {
    // The key command names no window and goes to whichever has the focus, so the focus has to be
    // set first.
    return x.xdotool({"windowfocus", window}) && x.xdotool({"key", keys});
}

// Finds the report with index nth, counted from 0, in a web server's access log and undoes its
// percent-encoding. The log is read anew on every round, as the server is still appending to it.
std::optional<std::string> pageReport(const fs::path& log, std::size_t nth,
                                      Clock::duration timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        std::ifstream in(log);
        std::size_t seen = 0;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("GET /report?");
            // The counter moves only on report lines. With nth 1, the first report compares 0 and
            // is skipped, the second compares 1 and is decoded.
            if (at == std::string::npos || seen++ != nth)
                continue;
            // 12 is the length of "GET /report?"; the text runs from there to the space before the
            // protocol version.
            const auto start = at + 12;
            const std::string encoded = line.substr(start, line.find(' ', start) - start);
            std::string text;
            // In "a%20b" the percent sign at index 1 yields byte 32, a space; the index skips the
            // two digits and goes on at "b". A plus sign stays as it is, since encodeURIComponent
            // writes spaces as %20.
            for (std::size_t i = 0; i < encoded.size(); ++i)
                if (encoded[i] == '%' && i + 2 < encoded.size()) {
                    text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    text += encoded[i];
                }
            return text;
        }
    }
    return std::nullopt;
}

// Sends the message a window manager sends for its close button, so the launcher can run its own
// way out instead of being cut off. True means that the event was sent, not that the window has
// closed.
bool closeWindow(const Xvfb& x, const std::string& window) {
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(x.display().c_str()),
                                                              XCloseDisplay);
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs, which is how the atom and the time are stored
    // below.
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display.get(), event.xclient.window, False, NoEventMask, &event);
    XFlush(display.get());
    return sent;
}

namespace {

// The numbers of `getwindowgeometry --shell`, by name ("X", "WIDTH").
std::optional<std::map<std::string, int>> windowGeometry(const Xvfb& x, const std::string& window) {
    const auto output = xdotoolOutput(x, {"getwindowgeometry", "--shell", window});
    if (!output)
        return std::nullopt;
    // Each line is split at its equals sign: "WIDTH=800" is stored as 800 under "WIDTH".
    std::map<std::string, int> values;
    std::istringstream in(*output);
    for (std::string line; std::getline(in, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    return values;
}

} // namespace

std::optional<Size> windowSize(const Xvfb& x, const std::string& window) {
    auto values = windowGeometry(x, window);
    if (!values)
        return std::nullopt;
    // A name missing from the output reads as 0, because the subscript inserts it; that is also
    // why values is not const.
    return Size{(*values)["WIDTH"], (*values)["HEIGHT"]};
}

std::optional<Position> windowPosition(const Xvfb& x, const std::string& window) {
    auto values = windowGeometry(x, window);
    if (!values)
        return std::nullopt;
    return Position{(*values)["X"], (*values)["Y"]};
}

std::string keepScreenshot(const Screenshot& shot, const std::string& name) {
    // Together with the process id this keeps names apart, both between calls and between test
    // processes that share the folder.
    static int count = 0;
    const fs::path folder = VANTORIX_TEST_ARTIFACTS;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file =
        folder / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".ppm");
    // A binary PPM is this short text header followed by the raw pixels, three bytes each for red,
    // green and blue.
    std::string bytes =
        "P6\n" + std::to_string(shot.width) + " " + std::to_string(shot.height) + "\n255\n";
    bytes.append(shot.bytes.begin(), shot.bytes.end());
    writeFile(file, bytes);
    return file.string();
}

// Each entry only asks the launcher to leave and tells whether the request could be made; the
// caller waits for the exit. The "x" entry needs a page that calls window.close() on that key, as
// the exit test's page does.
const std::vector<WayOut>& waysOut() {
    static const std::vector<WayOut> ways{
        {"the close button",
         [](const Xvfb& x, Launcher&, const std::string& w) { return closeWindow(x, w); }},
        {"Ctrl+W",
         [](const Xvfb& x, Launcher&, const std::string& w) { return pressKeys(x, w, "ctrl+w"); }},
        {"Ctrl+Q (the menu's Quit)",
         [](const Xvfb& x, Launcher&, const std::string& w) { return pressKeys(x, w, "ctrl+q"); }},
        {"window.close() from the page",
         [](const Xvfb& x, Launcher&, const std::string& w) { return pressKeys(x, w, "x"); }},
        {"SIGTERM as the session ends",
         [](const Xvfb&, Launcher& launcher, const std::string&) {
             return ::kill(launcher.pid(), SIGTERM) == 0;
         }},
    };
    return ways;
}

} // namespace vantorix::test
