/*
 * Runs an X server and other programs as child processes and reads the server's screen. A Child is
 * spawned with an optional pipe on its output, which gathers in one buffer that the line and
 * whole-output readers share, and its exit status is kept once it has been reaped. Xvfb starts the
 * server as such a Child, takes the display number from its first line of output and only then
 * opens the Xlib connection that pixels are read over. Input takes another way: each xdotool call
 * is a short-lived Child pointed at the same display.
 */
#include "x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vantorix::test {
namespace {

// A deadline already past gives 0, so that poll returns at once; a negative timeout would make it
// wait without limit.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             bool captureOutput) {
    // These arrays only point into the caller's strings, which outlive the spawn call below.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The name is compared with its equals sign: an extra "DISPLAY=:5" drops an inherited
        // "DISPLAY=:0" but keeps "DISPLAY_X=1".
        for (const auto& extra : environment)
            replaced = replaced || entry.starts_with(extra.substr(0, extra.find('=') + 1));
        if (!replaced)
            env.push_back(*e);
    }
    for (const auto& extra : environment)
        env.push_back(const_cast<char*>(extra.c_str()));
    env.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
        // Close-on-exec keeps both ends out of every child; only the copy made on standard output
        // survives the exec. A stray write end in another child would hide the end of the output.
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    }
    const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) {
        // The child has its own copy by now. Were ours left open, read would never report the end
        // of the output.
        close(pipeEnds[1]);
        output_ = pipeEnds[0];
    }
    // The destructor does not run when the constructor throws, so the read end is closed here.
    if (error != 0) {
        if (output_ >= 0)
            close(output_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child() {
    // A known status means the child has been reaped and its pid may belong to another process, so
    // no signal is sent then.
    if (!status_) {
        kill(pid_, SIGTERM);
        if (!wait(Clock::now() + std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            int status = 0;
            // This may block, since no process can ignore SIGKILL.
            waitpid(pid_, &status, 0);
        }
    }
    if (output_ >= 0)
        close(output_);
}

// Does one read and returns true only if bytes were added. False means no output in time, or its
// end, which ended_ tells apart.
bool Child::fill(Clock::time_point deadline) {
    if (output_ < 0 || ended_)
        return false;
    pollfd p{output_, POLLIN, 0};
    // A closed pipe also wakes poll; the read below then returns 0 and marks the end.
    if (poll(&p, 1, millisecondsUntil(deadline)) <= 0)
        return false;
    char chunk[65536];
    const ssize_t n = read(output_, chunk, sizeof chunk);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Child::readLine(Clock::time_point deadline) {
    for (;;) {
        // The buffer is searched before any read, so a line that has already arrived is returned
        // even after the deadline. If "skip\nremoved\n" came in one chunk, this call returns
        // "skip" and the next one "removed".
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::string> Child::readAll(Clock::time_point deadline) {
    // When time runs out the buffer is kept, so a later call can carry on from there.
    while (!ended_)
        if (!fill(deadline) && !ended_)
            return std::nullopt;
    return std::exchange(buffered_, {});
}

// Asks at least once, even if the deadline has passed. The status is stored because a process can
// be reaped only once.
std::optional<int> Child::wait(Clock::time_point deadline) {
    while (!status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
        if (done == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else if (Clock::now() > deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// Each channel is judged on its own: with a tolerance of 3, red 13 matches 16 but not 17.
bool Rgb::near(Rgb other, int tolerance) const {
    return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
           std::abs(b - other.b) <= tolerance;
}

Rgb Screenshot::at(int x, int y) const {
    // Three bytes a pixel: in a 1280-wide shot, (10, 2) starts at (2 × 1280 + 10) × 3 = 7710. The
    // point must lie inside the shot, as nothing checks it.
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(x)) *
                   3;
    return {bytes[i], bytes[i + 1], bytes[i + 2]};
}

struct Xvfb::Connection {
    explicit Connection(const std::string& display) : x(XOpenDisplay(display.c_str())) {}
    ~Connection() {
        if (x)
            XCloseDisplay(x);
    }
    Display* x;
};

Xvfb::Xvfb() {
    // -displayfd: the server picks a free display itself and writes its number once it listens.
    server_.emplace(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24",
                                 "-nolisten", "tcp"},
        std::vector<std::string>{}, true);
    // If the server dies early its output ends, so this fails without waiting the full 20 seconds.
    auto number = server_->readLine(Clock::now() + std::chrono::seconds(20));
    if (!number || number->empty())
        throw std::runtime_error("Xvfb did not start");
    display_ = ":" + *number;
    connection_ = std::make_unique<Connection>(display_);
    // Throwing here still stops the server, because the members already built are destroyed.
    if (!connection_->x)
        throw std::runtime_error("cannot connect to Xvfb on " + display_);
}

// The connection closes before the server goes.
Xvfb::~Xvfb() = default;

namespace {

struct ImageFree {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageFree>;

// The root window of a 24-bit screen: one pixel in each 32-bit word, by the image's masks.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // Shifts the mask down to bit 0 and the pixel by as much: for pixel 0x0d0a24 and mask 0xff00
    // the shift is 8 and the result 0x0a.
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<std::uint8_t>((pixel >> shift) & mask);
}

} // namespace

// The point must lie on the screen: otherwise the server answers with an error, and Xlib's default
// handler ends the process.
Rgb Xvfb::pixel(int column, int row) const {
    Display* x = connection_->x;
    const Image image(XGetImage(x, DefaultRootWindow(x), column, row, 1, 1, AllPlanes, ZPixmap));
    if (!image)
        throw std::runtime_error("reading a pixel failed");
    const unsigned long value = XGetPixel(image.get(), 0, 0);
    return {channel(value, image->red_mask), channel(value, image->green_mask),
            channel(value, image->blue_mask)};
}

Screenshot Xvfb::screenshot() const {
    Display* x = connection_->x;
    // One request fetches the whole screen; XGetPixel then reads from local memory.
    const Image image(XGetImage(x, DefaultRootWindow(x), 0, 0, width, height, AllPlanes, ZPixmap));
    if (!image)
        throw std::runtime_error("screenshot failed");
    Screenshot shot{width, height, {}};
    shot.bytes.resize(static_cast<std::size_t>(width) * height * 3);
    std::size_t i = 0;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image.get(), column, row);
            shot.bytes[i++] = channel(pixel, image->red_mask);
            shot.bytes[i++] = channel(pixel, image->green_mask);
            shot.bytes[i++] = channel(pixel, image->blue_mask);
        }
    return shot;
}

bool Xvfb::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child tool(argv, {environment()});
    // A timeout gives an empty optional, which does not equal 0 and so counts as failure; the
    // Child's destructor then stops the tool.
    return tool.wait(Clock::now() + std::chrono::seconds(10)) == 0;
}

} // namespace vantorix::test
