// vantorix-launch-bench: starts one program on the X display in $DISPLAY and measures it from
// outside, the same way whatever the program is:
//   - the time from starting it to the first moment every given screen point shows the given
//     colour (the page's own background), polled every few milliseconds by reading those pixels
//     from the root window;
//   - at that moment, the total PSS of the program and every process below it (WebKit's web and
//     network processes, their sandbox helpers), from /proc/PID/smaps_rollup.
// Then it stops the program and waits until all of those processes are gone.
//
//   vantorix-launch-bench --colour 0b0f1a --at 20,400 [--at X,Y ...] [--timeout 60] [--list]
//                         -- PROGRAM [ARG...]
//
// Prints "visible_ms=N pss_kb=N processes=N"; with --list, each process on standard error.
// Exits 1 when the page does not show in time or the program ends first.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroy {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

struct Point {
    int x, y;
};

struct Options {
    unsigned long colour = 0; // 0xRRGGBB
    std::vector<Point> points;
    std::chrono::seconds timeout{60};
    bool list = false;
    std::vector<char*> program;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: vantorix-launch-bench --colour RRGGBB --at X,Y [--at X,Y ...] "
                         "[--timeout SECONDS] [--list] -- PROGRAM [ARG...]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "--list") {
            options.list = true;
            continue;
        }
        if (i + 1 == argc)
            usage();
        const std::string value = argv[++i];
        if (arg == "--colour")
            options.colour = std::stoul(value, nullptr, 16);
        else if (arg == "--timeout")
            options.timeout = std::chrono::seconds(std::stoi(value));
        else if (arg == "--at" && value.find(',') != std::string::npos)
            options.points.push_back({std::stoi(value.substr(0, value.find(','))),
                                      std::stoi(value.substr(value.find(',') + 1))});
        else
            usage();
    }
    for (++i; i < argc; ++i)
        options.program.push_back(argv[i]);
    if (options.points.empty() || options.program.empty())
        usage();
    options.program.push_back(nullptr);
    return options;
}

// The pixel at (x, y) of the root window as 0xRRGGBB, for a 24-bit true-colour screen.
std::optional<unsigned long> pixel(Display* display, const Point& p) {
    std::unique_ptr<XImage, ImageDestroy> image(
        XGetImage(display, DefaultRootWindow(display), p.x, p.y, 1, 1, AllPlanes, ZPixmap));
    if (!image)
        return std::nullopt;
    return XGetPixel(image.get(), 0, 0) & 0xffffff;
}

bool near(unsigned long a, unsigned long b) {
    for (int shift = 0; shift < 24; shift += 8) {
        const long d =
            static_cast<long>((a >> shift) & 0xff) - static_cast<long>((b >> shift) & 0xff);
        if (d > 3 || d < -3)
            return false;
    }
    return true;
}

struct Process {
    pid_t parent = 0;
    std::string name;
    char state = '?';
};

std::map<pid_t, Process> processes() {
    std::map<pid_t, Process> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        Process p;
        p.name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        rest >> p.state >> p.parent;
        all[std::stoi(name)] = p;
    }
    return all;
}

// `root` and everything below it that still runs.
std::vector<pid_t> tree(pid_t root, std::map<pid_t, Process>& all) {
    all = processes();
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, p] : all)
            if (p.parent == found[i] && p.state != 'Z')
                found.push_back(pid);
    return found;
}

long pssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Pss:"))
            return std::stol(line.substr(4));
    return 0;
}

// Stops the program; its descendants, orphaned to us as the subreaper, are reaped here too.
void stop(pid_t pid) {
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(-1, &status, WNOHANG);
        if (done < 0)
            return; // no children left
        if (done > 0)
            continue;
        if (Clock::now() > deadline) {
            std::map<pid_t, Process> all;
            for (pid_t left : tree(getpid(), all))
                if (left != getpid())
                    kill(left, SIGKILL);
        }
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "vantorix-launch-bench: cannot open the display\n");
        return 2;
    }
    // WebKit's helpers outlive a stopped program for a moment; as their subreaper we reap them
    // and know when they are gone.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, options.program[0], nullptr, nullptr, options.program.data(), environ) !=
        0) {
        std::fprintf(stderr, "vantorix-launch-bench: cannot start %s\n", options.program[0]);
        return 2;
    }

    std::optional<Clock::duration> visible;
    for (const auto deadline = start + options.timeout; !visible && Clock::now() < deadline;) {
        bool all = true;
        for (const Point& p : options.points) {
            const auto colour = pixel(display.get(), p);
            all = all && colour && near(*colour, options.colour);
        }
        if (all) {
            visible = Clock::now() - start;
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "vantorix-launch-bench: %s ended before its page showed\n",
                         options.program[0]);
            stop(pid);
            return 1;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!visible) {
        std::fprintf(stderr, "vantorix-launch-bench: the page did not show within %llds\n",
                     static_cast<long long>(options.timeout.count()));
        stop(pid);
        return 1;
    }

    std::map<pid_t, Process> all;
    long total = 0;
    const auto below = tree(pid, all);
    for (pid_t p : below) {
        const long kb = pssKb(p);
        total += kb;
        if (options.list)
            std::fprintf(stderr, "  %7d %-18s %8ld kB\n", static_cast<int>(p), all[p].name.c_str(),
                         kb);
    }
    std::printf("visible_ms=%.1f pss_kb=%ld processes=%zu\n",
                std::chrono::duration<double, std::milli>(*visible).count(), total, below.size());
    std::fflush(stdout);
    stop(pid);
    return 0;
}
