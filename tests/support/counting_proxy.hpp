// A TCP relay on 127.0.0.1 in front of another local port, which counts the connections that
// clients open through it: in all, and the most open at one moment. It sees bytes only, so it
// serves TLS as well as plain HTTP, and what it counts is what the client really opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorix::test {

class CountingProxy {
  public:
    // Relays every connection to 127.0.0.1:target. Throws when it cannot listen.
    explicit CountingProxy(std::uint16_t target);
    ~CountingProxy();
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::uint16_t port() const { return port_; }

    // Connections accepted so far.
    std::size_t opened() const;
    // The most connections open at one moment so far, from accept to the close of either side.
    std::size_t peakOpen() const;

  private:
    void acceptLoop();
    void relay(int client);

    std::uint16_t target_;
    int listener_ = -1;
    int wake_ = -1; // eventfd that ends the accept loop and every relay
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::size_t opened_ = 0;
    std::size_t open_ = 0;
    std::size_t peakOpen_ = 0;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

} // namespace vantorix::test
