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
    // How the value moves: eased in and out, or starting at full pace and slowing to a stop. The
    // latter suits a target that moves again before it is reached, as a bar that follows bytes
    // does: each new motion then carries on at speed instead of starting from rest.
    enum class Easing { inOut, out };

    Tween(double from, double to, std::int64_t durationUs, Easing easing = Easing::inOut)
        : from_(from), to_(to), duration_(std::max<std::int64_t>(durationUs, 1)), easing_(easing) {}

    // The value at the frame time `nowUs` (microseconds of a monotonic clock).
    double at(std::int64_t nowUs) {
        if (!start_)
            start_ = nowUs;
        const double t = progress(nowUs);
        const double eased = easing_ == Easing::inOut ? t * t * (3.0 - 2.0 * t) : t * (2.0 - t);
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
    Easing easing_;
    std::optional<std::int64_t> start_;
};

} // namespace vantorix::ui
