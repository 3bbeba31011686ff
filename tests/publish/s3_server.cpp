/*
 * Runs a local S3-compatible store as a child node process and lets tests watch what reaches it.
 * start() builds the command line and environment, spawns the script and learns its two ports from
 * one line of JSON on the child's stdout; the destructor ends and reaps the child. After that the
 * two sides meet only over HTTP and in the temporary folder, whose request log and data directory
 * requests() and openUploads() read from disk.
 */
#include "s3_server.hpp"

#include "npm_install.hpp"

#include <cerrno>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vantorix::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The first line the child writes to `fd` before the deadline; nothing if it writes none.
std::optional<std::string> readLine(int fd, Clock::duration timeout) {
    std::string line;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast can round the time left down to 0 or below, and a negative timeout would make
        // poll wait forever, hence the floor of 1 ms. A timeout or an interrupted call goes back
        // to the deadline check.
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0)
            continue;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        // End of file or a read error drops a partial line: only text ended by a newline counts.
        if (got <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

// curl fails the transfer if a callback returns anything but the byte count it was given.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// curl calls this once per header line. "Content-Type: text/css\r\n" is stored as "content-type"
// with "text/css"; the status line has no colon and is skipped, and a repeated name keeps its last
// value.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a blank value the search gives npos, and npos + 1 wraps to 0, so the whole value is
        // erased.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * count;
}

} // namespace

std::unique_ptr<S3Server> S3Server::start(const Options& options, std::string& why) {
    const auto modules = npmInstall(VANTORIX_NPM_CACHE, "s3rver", "3.7.1", why);
    if (!modules)
        return nullptr;
    std::unique_ptr<S3Server> server(new S3Server(options));
    const fs::path& folder = server->folder_.path();

    std::vector<std::string> argv{"node",         VANTORIX_S3_SERVER_SCRIPT,
                                  "--data",       (folder / "data").string(),
                                  "--bucket",     options.bucket,
                                  "--log",        (folder / "requests.log").string(),
                                  "--access-key", accessKey,
                                  "--secret",     secretKey,
                                  "--token",      sessionToken,
                                  "--region",     region};
    // s3rver makes the continuation tokens of listings longer than a thousand keys with DES,
    // which node's OpenSSL 3 offers only from its legacy provider.
    argv.insert(argv.begin() + 1, "--openssl-legacy-provider");
    if (options.holdPart > 0)
        argv.insert(argv.end(), {"--hold-part", std::to_string(options.holdPart)});
    if (options.failPart > 0)
        argv.insert(argv.end(), {"--fail-part", std::to_string(options.failPart)});
    if (options.publicRead)
        argv.insert(argv.end(), {"--public-read", "yes"});
    if (!options.refuseDelete.empty())
        argv.insert(argv.end(), {"--refuse-delete", options.refuseDelete});
    // These pointers lead into the strings of argv, so every insertion must come before this
    // point.
    std::vector<char*> args;
    for (auto& argument : argv)
        args.push_back(argument.data());
    args.push_back(nullptr);
    std::vector<std::string> variables{"NODE_PATH=" + modules->string()};
    // The inherited NODE_PATH is left out so that the child gets just the one set above.
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("NODE_PATH="))
            variables.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    int pipe[2];
    // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes on stdout
    // stays open.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    const std::string errors = (folder / "server.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned =
        ::posix_spawnp(&server->pid_, "node", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        why = "cannot run node";
        return nullptr;
    }
    // The parent has closed its write end, so a child that dies early shows as end of file and
    // does not use up the 30 seconds.
    const auto line = readLine(pipe[0], std::chrono::seconds(30));
    ::close(pipe[0]);
    // With exceptions off, a missing or malformed line gives a discarded value, which is no object
    // and so takes the failure branch below.
    const auto ports = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (!ports.is_object() || !ports.contains("proxy") || !ports.contains("s3rver")) {
        why = "the store did not start: " + readFile(errors);
        return nullptr;
    }
    server->proxyPort_ = ports["proxy"].get<std::uint16_t>();
    server->s3rverPort_ = ports["s3rver"].get<std::uint16_t>();
    return server;
}

S3Server::~S3Server() {
    // A pid of -1 means nothing was spawned, and kill(-1) would signal every process it may.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    // Waits until the child is gone, so that folder_, destroyed after this body, is no longer in
    // use by it.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string S3Server::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(proxyPort_);
}

std::string S3Server::publicEndpoint() const {
    return "http://127.0.0.1:" + std::to_string(s3rverPort_);
}

EnvironmentChanges S3Server::credentials() const {
    return {{"AWS_ACCESS_KEY_ID", accessKey},
            {"AWS_SECRET_ACCESS_KEY", secretKey},
            {"AWS_SESSION_TOKEN", sessionToken},
            {"AWS_REGION", region}};
}

std::vector<nlohmann::json> S3Server::requests() const {
    std::vector<nlohmann::json> entries;
    std::ifstream log(folder_ / "requests.log");
    for (std::string line; std::getline(log, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        // The child may still be writing the last line; an incomplete one is skipped and found by
        // a later call.
        if (!entry.is_discarded())
            entries.push_back(std::move(entry));
    }
    return entries;
}

bool S3Server::waitForRequests(const std::function<bool(const std::vector<nlohmann::json>&)>& holds,
                               std::chrono::milliseconds timeout) const {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (holds(requests()))
            return true;
    // One last look after the deadline, so even a zero timeout tests the log once.
    return holds(requests());
}

std::size_t S3Server::openUploads() const {
    std::error_code ec;
    std::size_t count = 0;
    // A directory that does not exist sets ec and gives a count of 0 instead of an exception.
    for (fs::directory_iterator it(folder_ / "data" / options_.bucket / "._S3rver_uploads", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

S3Server::Object S3Server::get(const std::string& key) const {
    Object object;
    CURL* easy = curl_easy_init();
    // The key goes into the URL as it is, without percent-encoding.
    const std::string url = publicEndpoint() + "/" + options_.bucket + "/" + key;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &object.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &object.headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    // An HTTP error such as 404 still counts as CURLE_OK and is reported in status; a failed
    // transfer leaves status at 0.
    if (curl_easy_perform(easy) == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &object.status);
    curl_easy_cleanup(easy);
    return object;
}

} // namespace vantorix::test
