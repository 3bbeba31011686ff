// Keeps the bytes that several transfers receive together to a rate: a token bucket that the
// thread running them waits on. Waiting there stops every transfer of that thread from reading,
// so the sockets' windows close and the senders slow down too. One thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace vantorix::net {

class BytePacer {
  public:
    // `bytesPerSecond` must not be 0. Up to a tenth of a second's bytes (at least 16 KiB) may
    // come at once after a pause.
    explicit BytePacer(std::uint64_t bytesPerSecond);

    // Takes `bytes` that have arrived, first waiting for as long as they take at the rate;
    // returns at once on a stop request.
    void take(std::size_t bytes, const std::stop_token& stop);

  private:
    using Clock = std::chrono::steady_clock;

    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

} // namespace vantorix::net
