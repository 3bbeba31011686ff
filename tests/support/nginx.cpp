/*
 * Runs an nginx process for the lifetime of an object, with every file it needs in a temporary
 * folder. The constructor prepares the folder and, for TLS, a certificate, then calls start()
 * until one attempt answers. Each attempt picks a port, writes the configuration for it, forks and
 * execs nginx, and polls until the port accepts a connection or the process exits. pid_ is
 * positive only while there is a child to reap, and stop() relies on that.
 */
#include "nginx.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vantorix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* nginxProgram = "/usr/sbin/nginx";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not expanded again and the loop ends.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string configuration(const fs::path& folder, std::uint16_t port, bool tls,
                          const Nginx::Options& options) {
    // One process (no master), which keeps the root user and so reads the test's private
    // folders; a master would hand the work to an unprivileged worker.
    std::string config = R"(daemon off;
master_process off;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log info;
events { worker_connections 512; }
http {
  access_log @DIR@/access.log;
  client_body_temp_path @DIR@/tmp/body;
  proxy_temp_path @DIR@/tmp/proxy;
  fastcgi_temp_path @DIR@/tmp/fastcgi;
  uwsgi_temp_path @DIR@/tmp/uwsgi;
  scgi_temp_path @DIR@/tmp/scgi;
  types { application/json json; text/html html; }
  default_type application/octet-stream;
@HTTP@
  server {
    listen 127.0.0.1:@PORT@@SSL@;
    root @DIR@/www;
@TLS@@EXTRA@
  }
}
)";
    const std::string certificates = "    ssl_certificate @DIR@/cert.pem;\n"
                                     "    ssl_certificate_key @DIR@/key.pem;\n";
    config = replaceAll(config, "@TLS@", tls ? certificates : "");
    config = replaceAll(config, "@SSL@", tls ? (options.http2 ? " ssl http2" : " ssl") : "");
    config = replaceAll(config, "@HTTP@", options.httpConfig);
    config = replaceAll(config, "@EXTRA@", options.serverConfig);
    config = replaceAll(config, "@DIR@", folder.string());
    return replaceAll(config, "@PORT@", std::to_string(port));
}

} // namespace

// Binding to port 0 makes the system choose, and getsockname reads the choice back. The socket is
// closed before returning, so nothing reserves the port for the caller.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Makes one real connection and drops it at once. Failing to create a socket counts as not
// accepting.
bool acceptsConnections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Looks the program up in PATH, as posix_spawnp does, and discards its output. A program ended by
// a signal also gives -1, so callers can tell only an exit status from everything else.
int runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // A signal may interrupt the wait; only other errors give up on the child.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// root_ is built from folder_, which works because folder_ is declared before it and so is
// initialized first.
Nginx::Nginx(Options options) : root_(folder_ / "www"), tls_(options.tls) {
    fs::create_directories(root_);
    fs::create_directories(folder_ / "tmp");
    if (tls_ &&
        runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    (folder_ / "key.pem").string(), "-out", (folder_ / "cert.pem").string()}) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    // The port is free when asked for but may be taken before nginx binds it; try again then.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(options))
            return;
    // The destructor does not run for a constructor that throws, so every failed start() must
    // already have reaped its process.
    throw std::runtime_error("nginx did not start; see " + (folder_ / "error.log").string());
}

Nginx::~Nginx() {
    stop();
}

std::string Nginx::origin() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

bool Nginx::start(const Options& options) {
    // Each attempt takes a new port and rewrites the configuration to match, so a port lost to
    // another program is not tried twice on purpose.
    port_ = freeLoopbackPort();
    const fs::path config = folder_ / "nginx.conf";
    writeFile(config, configuration(folder_.path(), port_, tls_, options));

    // The error log is also named on the command line, so that nginx has it before it reads the
    // configuration.
    std::vector<std::string> argv = {nginxProgram,    "-p", folder_.path().string(),         "-c",
                                     config.string(), "-e", (folder_ / "error.log").string()};
    // Built before the fork, because allocating memory in the child is not async-signal-safe. The
    // pointers refer to the strings in argv, which must not change until the exec.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    // Appending keeps the output of earlier attempts. The descriptor itself closes on exec, while
    // the copies dup2 makes in the child stay open.
    const int output =
        ::open((folder_ / "output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    // A plain fork, as the child has to call prctl before the exec. Linux sends that death signal
    // when the thread that forked ends, so the object should be created on a thread that outlives
    // its use.
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec. nginx dies with the test even
        // when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        ::execv(nginxProgram, args.data());
        ::_exit(127);
    }
    if (output >= 0)
        ::close(output);
    if (pid_ < 0)
        throw std::runtime_error("fork failed");

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The exit is looked for before connecting, since whatever else took the port might accept
        // the connection too.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1; // exited: most likely the port was taken meanwhile
            return false;
        }
        if (acceptsConnections(port_))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // Still running but not answering after ten seconds: end it, so the next attempt starts with
    // no child left over.
    stop();
    return false;
}

// Asks with SIGTERM, allows five seconds, then kills; either way the child is reaped. Does nothing
// when no child is running, so a second call is harmless.
void Nginx::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // waitpid gives 0 only while the child still runs; its pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Forgotten once reaped, as the system may give the same number to an unrelated process.
    pid_ = -1;
}

} // namespace vantorix::test
