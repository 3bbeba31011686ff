// A value moving from one number to another over a fixed time, eased in and out. Its clock starts
// at the first frame that samples it rather than when it was asked for, so a main loop that is
// busy before that frame (mapping the window, starting the web view) cannot swallow the motion.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vantorix::ui {

class Tween {
public:
    Tween(double from, double to, std::int64_t durationUs)
        : from_(from), to_(to), duration_(std::max<std::int64_t>(durationUs, 1)) {}

    // The value at the frame time `nowUs` (microseconds of a monotonic clock).
    double at(std::int64_t nowUs) {
        if (!start_)
            start_ = nowUs;
        const double t = progress(nowUs);
        const double eased = t * t * (3.0 - 2.0 * t);
        return from_ + (to_ - from_) * eased;
    }
    bool finished(std::int64_t nowUs) const { return start_ && progress(nowUs) >= 1.0; }
    double target() const { return to_; }

private:
    double progress(std::int64_t nowUs) const {
        const double t = static_cast<double>(nowUs - *start_) / static_cast<double>(duration_);
        return std::clamp(t, 0.0, 1.0);
    }

    double from_;
    double to_;
    std::int64_t duration_;
    std::optional<std::int64_t> start_;
};

} // namespace vantorix::ui
