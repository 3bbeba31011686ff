// vantorix-serve as a whole program: what only the process itself can show.
#include "client.hpp"
#include "fixture.hpp"

#include "platform/unique_fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace vantorix::test {
namespace {

// vantorix-serve over one root on a port of the system's choice, ended when this is destroyed.
// It starts with every signal at its default, as from a shell, not with this test program's.
// With `descriptors`, both its limits on open descriptors are that number (through prlimit,
// which execs it, so the pid stays its own).
class ServeProgram {
  public:
    ServeProgram(const std::filesystem::path& root, const std::filesystem::path& output,
                 std::vector<std::string> options = {}, int descriptors = 0)
        : output_(output) {
        std::vector<std::string> argv;
        if (descriptors > 0)
            argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(descriptors), "--"};
        argv.insert(argv.end(), {VANTORIX_SERVE, "--port", "0"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(root.string());
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServeProgram() {
        if (pid_ > 0 && !ended()) {
            ::kill(pid_, SIGTERM);
            wait(0);
        }
    }
    ServeProgram(const ServeProgram&) = delete;
    ServeProgram& operator=(const ServeProgram&) = delete;

    // The port from its "serving on" line, or 0 when none came within the deadline.
    std::uint16_t port() {
        const std::string prefix = "serving on http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !ended() && std::chrono::steady_clock::now() < deadline) {
            const auto text = readFile(output_);
            if (text.starts_with(prefix) && text.ends_with("/\n"))
                return static_cast<std::uint16_t>(std::stoi(text.substr(prefix.size())));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // True once the process has ended; `how` then says how.
    bool ended() {
        if (status_)
            return true;
        return wait(WNOHANG);
    }
    pid_t pid() const { return pid_; }
    std::string how() const {
        if (!status_)
            return "still running";
        if (WIFSIGNALED(*status_))
            return std::string("ended by ") + ::strsignal(WTERMSIG(*status_));
        return "exited with status " + std::to_string(WEXITSTATUS(*status_));
    }

  private:
    bool wait(int options) {
        int status = 0;
        pid_t got;
        do
            got = ::waitpid(pid_, &status, options);
        while (got < 0 && errno == EINTR);
        if (got != pid_)
            return false;
        status_ = status;
        return true;
    }

    std::filesystem::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Asks for `target`, reads the first bytes of the answer and closes with the rest unread, which
// resets the connection while the server is still sending.
void hangUpMidFile(std::uint16_t port, std::string_view target) {
    const platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return;
    const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\n\r\n";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    char first[4096];
    ::recv(fd.get(), first, sizeof first, 0);
}

TEST(ServeProgram, ClientsThatHangUpInTheMiddleOfAFileLeaveItServing) {
    // A file this large is streamed with sendfile, which raises SIGPIPE once the peer is gone:
    // the program must ignore it, or the first such client ends it.
    const TempFolder dir;
    writeFile(dir / "root" / "big.pck", std::string(8 << 20, 'z'));
    writeFile(dir / "root" / "a.js", "let a = 1;");
    // Without the isolation fields whatever this build's default, so the answer below is known.
    ServeProgram serve(dir / "root", dir / "out", {"--no-isolate"});
    const auto port = serve.port();
    ASSERT_NE(port, 0) << "vantorix-serve did not report a port: " << serve.how();

    for (int i = 0; i < 50; ++i)
        hangUpMidFile(port, "/big.pck");
    EXPECT_EQ(get(port, "/a.js"), fileResponse("text/javascript", "let a = 1;"));
    EXPECT_FALSE(serve.ended()) << "vantorix-serve " << serve.how();
}

TEST(ServeProgram, SendsTheIsolationFieldsAsToldOrAsTheBuildChose) {
    const TempFolder dir;
    writeFile(dir / "root" / "a.js", "let a = 1;");
    const auto plain = fileResponse("text/javascript", "let a = 1;");
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"--isolate"}, true},
        {{"--no-isolate"}, false},
        {{"--isolate", "--no-isolate"}, false},
        {{}, VANTORIX_CROSS_ORIGIN_ISOLATION != 0},
    };
    for (const auto& [options, isolate] : cases) {
        const auto flags = ::testing::PrintToString(options);
        ServeProgram serve(dir / "root", dir / "out", options);
        const auto port = serve.port();
        ASSERT_NE(port, 0) << flags << ": " << serve.how();
        EXPECT_EQ(get(port, "/a.js"), isolate ? isolated(plain) : plain) << flags;
    }
}

TEST(ServeProgram, AnswersPrecompressedFilesAsToldOrAsTheBuildChose) {
    const TempFolder dir;
    writeFile(dir / "root" / "game.wasm.gz", "gzip bytes");
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"--precompressed"}, true},
        {{"--no-precompressed"}, false},
        {{}, VANTORIX_PRECOMPRESSED != 0},
    };
    for (const auto& [options, precompressed] : cases) {
        const auto flags = ::testing::PrintToString(options);
        ServeProgram serve(dir / "root", dir / "out", options);
        const auto port = serve.port();
        ASSERT_NE(port, 0) << flags << ": " << serve.how();
        const auto answer = get(port, "/game.wasm.gz");
        EXPECT_EQ(answer.find("Content-Encoding: gzip\r\n") != std::string::npos, precompressed)
            << flags << ": " << answer;
        EXPECT_EQ(answer.find("Content-Type: application/wasm\r\n") != std::string::npos,
                  precompressed)
            << flags << ": " << answer;
    }
}

TEST(ServeProgram, CurlGetsTheRangesItAsksFor) {
    // A real client's view of ranges: what curl -r writes is exactly those bytes of the file.
    const TempFolder dir;
    std::string file(300 * 1024, '\0');
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>(i * 7 + i / 251);
    writeFile(dir / "root" / "song.ogg", file);
    ServeProgram serve(dir / "root", dir / "out");
    const auto port = serve.port();
    ASSERT_NE(port, 0) << serve.how();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/song.ogg";
    const std::pair<std::string, std::string> cases[] = {
        {"0-1023", file.substr(0, 1024)},
        {"100000-250000", file.substr(100000, 150001)},
        {"-5000", file.substr(file.size() - 5000)},
        {"307000-", file.substr(307000)},
    };
    for (const auto& [range, bytes] : cases) {
        const auto got = dir / "got";
        const auto command = "curl -sSf -r " + range + " -o '" + got.string() + "' '" + url + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_TRUE(readFile(got) == bytes) << range;
    }
}

// How many descriptors below `limit` process `pid` holds open: those are the slots a new one
// can take. (It may hold some above, inherited from whoever started it.)
std::size_t descriptorsOf(pid_t pid, int limit) {
    std::error_code ec;
    std::size_t count = 0;
    const auto folder = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (std::stoi(it->path().filename().string()) < limit)
            ++count;
    return count;
}

// The processor time process `pid` has used, in clock ticks.
long cpuTicksOf(pid_t pid) {
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // After "pid (name)", whose name may hold anything: utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stol(field);
        if (i == 15)
            system = std::stol(field);
    }
    return user + system;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(ServeProgram, OutOfDescriptorsItAnswersAgainAsSoonAsAConnectionCloses) {
    // A limit low enough to reach with silent connections; the program cannot raise it, as both
    // the soft and the hard limit are this.
    constexpr int limit = 40;
    const TempFolder dir;
    writeFile(dir / "root" / "a.js", "let a = 1;");
    writeFile(dir / "root" / "index.html", "hello");
    ServeProgram serve(dir / "root", dir / "out", {"--no-isolate"}, limit);
    const auto port = serve.port();
    ASSERT_NE(port, 0) << "vantorix-serve did not report a port: " << serve.how();
    const pid_t pid = serve.pid();

    // Silent connections, each taken at once, until the server holds every descriptor it may.
    std::vector<platform::UniqueFd> silent;
    while (descriptorsOf(pid, limit) < static_cast<std::size_t>(limit)) {
        ASSERT_LT(silent.size(), static_cast<std::size_t>(limit)) << "descriptors never ran out";
        const auto before = descriptorsOf(pid, limit);
        silent.push_back(connectTo(port));
        ASSERT_TRUE(silent.back());
        ASSERT_TRUE(
            waitFor([&] { return descriptorsOf(pid, limit) > before; }, std::chrono::seconds(3)))
            << "connection " << silent.size() << " was not taken with " << before
            << " descriptors open";
    }

    // The next one waits in the backlog, and the server waits without spinning.
    const auto waiting = connectTo(port);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(sendAll(waiting.get(), "GET /a.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const long ticksBefore = cpuTicksOf(pid);
    const auto early = readToEnd(waiting.get(), std::chrono::milliseconds(1000));
    EXPECT_EQ(early.received, "") << "answered with no descriptor free";
    EXPECT_LE(cpuTicksOf(pid) - ticksBefore, ::sysconf(_SC_CLK_TCK) / 5)
        << "more than a fifth of a second of processor time in a second of waiting";

    // One silent connection goes: the waiting one is taken, and its file is opened and sent in
    // full (not a 404 for want of a descriptor to open it with).
    silent.pop_back();
    const auto answer = readToEnd(waiting.get(), std::chrono::seconds(5));
    EXPECT_TRUE(answer.closedByServer);
    EXPECT_EQ(answer.received, fileResponse("text/javascript", "let a = 1;"));

    // And it goes on accepting as descriptors come free.
    silent.resize(silent.size() - 3);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(get(port, "/index.html"), fileResponse("text/html; charset=utf-8", "hello"));
    EXPECT_FALSE(serve.ended()) << "vantorix-serve " << serve.how();
}

TEST(ServeProgram, APortGivenOnTheCommandLineThatIsTakenIsAnError) {
    // Something else listens on a port; vantorix-serve asked for exactly that one must say so
    // and end, not quietly serve elsewhere.
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = std::to_string(ntohs(address.sin_port));

    const TempFolder dir;
    writeFile(dir / "root" / "index.html", "hello");
    // `timeout` ends a server that wrongly went on serving, so the test reports it.
    const std::string command = "timeout 10 '" + std::string(VANTORIX_SERVE) + "' --port " + port +
                                " '" + (dir / "root").string() + "' >'" + (dir / "out").string() +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << readFile(dir / "out");
    EXPECT_EQ(readFile(dir / "out"),
              "vantorix-serve: cannot serve on 127.0.0.1:" + port + ": Address already in use\n");
}

} // namespace
} // namespace vantorix::test
