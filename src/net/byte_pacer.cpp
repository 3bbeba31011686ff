/*
 * Keeps a balance of bytes that grows with elapsed time up to burst_, and makes the caller sleep
 * while what it has taken leaves that balance negative.
 */
#include "net/byte_pacer.hpp"

#include <algorithm>
#include <thread>

namespace vantorix::net {

namespace {

// A stop request is noticed within this long.
constexpr auto kSlice = std::chrono::milliseconds(50);

} // namespace

BytePacer::BytePacer(std::uint64_t bytesPerSecond)
    : rate_(static_cast<double>(std::max<std::uint64_t>(1, bytesPerSecond))),
      burst_(std::max(rate_ / 10, 16.0 * 1024)), tokens_(burst_), last_(Clock::now()) {}

void BytePacer::take(std::size_t bytes, const std::stop_token& stop) {
    const auto refill = [&] {
        const auto now = Clock::now();
        const std::chrono::duration<double> passed = now - last_;
        last_ = now;
        tokens_ = std::min(burst_, tokens_ + passed.count() * rate_);
    };
    refill();
    // The balance may go below zero, so more than burst_ can be taken at once: at 100000 bytes a
    // second burst_ is 16384, and taking 66384 from a full bucket leaves -50000, half a second of
    // waiting.
    tokens_ -= static_cast<double>(bytes);
    while (tokens_ < 0 && !stop.stop_requested()) {
        const std::chrono::duration<double> owed(-tokens_ / rate_);
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(owed), kSlice));
        refill();
    }
}

} // namespace vantorix::net
