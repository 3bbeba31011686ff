// Debian's nginx as a test update server on 127.0.0.1: started on a free port with its own
// configuration, pid, temporary and log files in a folder of its own, and stopped when the
// object goes.
#pragma once

#include "temp_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorix::test {

class Nginx {
  public:
    struct Options {
        // Serve https with a self-signed certificate made for this run (no client trusts it
        // unless told to trust certificate()).
        bool tls = false;
        // Extra directives for the server block; "@PORT@" stands for the port.
        std::string serverConfig;
        // Offer HTTP/2 over TLS (ALPN); with tls only.
        bool http2 = false;
        // Extra directives for the http block, such as a log_format that serverConfig uses.
        std::string httpConfig = {};
    };

    // Throws when nginx does not answer within its deadline.
    explicit Nginx(Options options);
    Nginx() : Nginx(Options{}) {}
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // The document root; empty at first.
    const std::filesystem::path& root() const { return root_; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", or https.
    std::string origin() const;
    // The server's own log of every request, one line each.
    std::filesystem::path accessLog() const { return folder_ / "access.log"; }
    // The self-signed certificate of a TLS server, which is its own CA.
    std::filesystem::path certificate() const { return folder_ / "cert.pem"; }

  private:
    bool start(const Options& options);
    void stop();

    TempFolder folder_;
    std::filesystem::path root_;
    bool tls_ = false;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A port on 127.0.0.1 that nothing listens on at the moment of asking.
std::uint16_t freeLoopbackPort();

// Whether something accepts a TCP connection on 127.0.0.1:port.
bool acceptsConnections(std::uint16_t port);

// Runs a program to its end; its exit status, or -1 when it could not run.
int runProgram(const std::vector<std::string>& argv);

} // namespace vantorix::test
