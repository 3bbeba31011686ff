#include "platform/log.hpp"

#include "platform/identity.hpp"
#include "text/escaped.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace vantorix::platform {

std::string logLine(const std::tm& local, int milliseconds, long pid, std::string_view text) {
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
    std::string line(head, static_cast<std::size_t>(n > 0 ? n : 0));
    line += identity::programName;
    line += "[" + std::to_string(pid) + "] ";
    line.append(text::escaped(text));
    return line;
}

void log(std::string_view text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);

    // One write per line, so that lines from several threads never interleave.
    std::string line = logLine(local, static_cast<int>(ms), static_cast<long>(::getpid()), text);
    line.push_back('\n');
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }

    // The system log adds its own time and process id. Opened once, under the game's program
    // name rather than the executable's file name (a test's copy may be named otherwise).
    static const bool opened = [] {
        ::openlog(identity::programName, LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
    const std::string message = text::escaped(text);
    ::syslog(LOG_NOTICE, "%s", message.c_str());
}

void fatal(std::string_view text) {
    log(text);
    std::abort();
}

} // namespace vantorix::platform
