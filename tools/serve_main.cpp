// vantorix-serve: serves game folders exactly as the launcher does, so a studio can try its
// game in any browser.
#include "platform/identity.hpp"
#include "server/descriptor_limit.hpp"
#include "server/local_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

namespace {

const std::string kUsage =
    "usage: vantorix-serve [--port N] [--isolate | --no-isolate]\n"
    "                      [--precompressed | --no-precompressed] ROOT [ROOT...]\n"
    "  --port N       serve on port N and no other (without it: " +
    std::to_string(vantorix::identity::preferredPort) +
    ", or a free port when that\n"
    "                 one is taken)\n"
    "  --isolate      send the cross-origin isolation fields (needed for SharedArrayBuffer)\n"
    "  --no-isolate   do not send them\n"
    "  --precompressed     answer X.br and X.gz as X, compressed (Content-Encoding)\n"
    "  --no-precompressed  answer them as themselves";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "vantorix-serve: " << message << "\n";
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    using vantorix::server::LocalServer;
    std::uint16_t port = vantorix::identity::preferredPort;
    // A port given on the command line is the one wanted: no other will do.
    auto fallback = LocalServer::Fallback::systemPort;
    std::vector<std::filesystem::path> roots;
    // As the launcher of this build does, unless told otherwise.
    vantorix::server::ServerOptions options{.crossOriginIsolation = VANTORIX_CROSS_ORIGIN_ISOLATION,
                                            .precompressed = VANTORIX_PRECOMPRESSED};

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << "\n";
            return 0;
        }
        if (arg == "--isolate" || arg == "--no-isolate") {
            options.crossOriginIsolation = arg == "--isolate";
            continue;
        }
        if (arg == "--precompressed" || arg == "--no-precompressed") {
            options.precompressed = arg == "--precompressed";
            continue;
        }
        if (arg == "--port") {
            if (++i == argc)
                fail("--port needs a number");
            const std::string_view value = argv[i];
            unsigned long n = 0;
            char* end = nullptr;
            n = std::strtoul(argv[i], &end, 10);
            if (value.empty() || *end != '\0' || value.front() == '-' || n > 65535)
                fail("bad port: " + std::string(value));
            port = static_cast<std::uint16_t>(n);
            fallback = LocalServer::Fallback::fail;
            continue;
        }
        if (arg.starts_with("-") && arg != "-")
            fail("unknown option: " + std::string(arg) + " (" + kUsage + ")");
        std::error_code ec;
        if (!std::filesystem::is_directory(argv[i], ec))
            fail("not a folder: " + std::string(arg));
        roots.emplace_back(argv[i]);
    }
    if (roots.empty())
        fail(kUsage);

    vantorix::server::raiseDescriptorLimit();

    // Signals are taken synchronously on the main thread; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The server needs it: a client that hangs up in the middle of a file must not end us.
    std::signal(SIGPIPE, SIG_IGN);

    auto server = std::make_shared<LocalServer>(std::move(roots), LocalServer::Poster{}, options);
    server->start(
        port,
        [](std::uint16_t bound) {
            std::printf("serving on http://127.0.0.1:%u/\n", static_cast<unsigned>(bound));
            std::fflush(stdout);
        },
        fallback,
        [port](std::error_code error) {
            std::fprintf(stderr, "vantorix-serve: cannot serve on 127.0.0.1:%u: %s\n",
                         static_cast<unsigned>(port), error.message().c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        });

    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
