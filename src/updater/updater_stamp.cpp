#include "updater/updater.hpp"

#include <cstdint>

namespace vantorix::updater {
namespace {

// 0001-01-01 00:00:00 UTC, in seconds since 1970: the modification time taken when the
// executable's attributes cannot be read. Any fixed instant would do; this one is far from
// any real file's time.
constexpr std::int64_t farPastSeconds = -62'135'596'800;

} // namespace

std::string Updater::stamp() const {
    std::int64_t size = 0;
    std::int64_t seconds = farPastSeconds;
    if (const auto attributes = fm_->attributes(executable_)) {
        size = attributes->size;
        // POSIX rounds the time down; the stamp truncates it toward zero, which differs only
        // for a time before 1970 with a fraction of a second.
        seconds = attributes->modifiedSeconds;
        if (seconds < 0 && attributes->modifiedNanoseconds > 0)
            ++seconds;
    }
    return std::to_string(size) + "-" + std::to_string(seconds);
}

} // namespace vantorix::updater
