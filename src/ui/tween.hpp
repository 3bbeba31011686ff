// A value moving from one number to another over a fixed time, eased in and out. Its clock starts
// at the first frame that samples it rather than when it was asked for, so a main loop that is
// busy before that frame (mapping the window, starting the web view) cannot swallow the motion.
// Likewise a motion may be given a least number of frames: on a machine too busy to draw often,
// it then takes longer rather than jumping from its start to its end unseen.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vantorix::ui {

class Tween {
  public:
    // How the value moves: eased in and out, or starting at full pace and slowing to a stop. The
    // latter suits a target that moves again before it is reached, as a bar that follows bytes
    // does: each new motion then carries on at speed instead of starting from rest.
    enum class Easing { inOut, out };

    Tween(double from, double to, std::int64_t durationUs, Easing easing = Easing::inOut,
          int leastFrames = 1)
        : from_(from), to_(to), duration_(std::max<std::int64_t>(durationUs, 1)), easing_(easing),
          maxStep_(1.0 / std::max(leastFrames, 1)) {}

    // The value at the frame time `nowUs` (microseconds of a monotonic clock). Called once a
    // frame, with frame times that do not go back.
    double at(std::int64_t nowUs) {
        if (!started_)
            startAt(nowUs);
        // The first frame shows the start; each later one moves by at most maxStep_.
        t_ = std::min(timeProgress(nowUs), nowUs == start_ ? 0.0 : t_ + maxStep_);
        const double eased =
            easing_ == Easing::inOut ? t_ * t_ * (3.0 - 2.0 * t_) : t_ * (2.0 - t_);
        return from_ + (to_ - from_) * eased;
    }
    // Starts the clock at `nowUs` instead of at the first frame that samples it: for a motion that
    // takes over from another one mid-way, whose frames are already running.
    void startAt(std::int64_t nowUs) {
        start_ = nowUs;
        started_ = true;
    }
    // Whether the last value given was the target.
    bool finished() const { return started_ && t_ >= 1.0; }
    double target() const { return to_; }

  private:
    double timeProgress(std::int64_t nowUs) const {
        const double t = static_cast<double>(nowUs - start_) / static_cast<double>(duration_);
        return std::clamp(t, 0.0, 1.0);
    }

    double from_;
    double to_;
    std::int64_t duration_;
    Easing easing_;
    double maxStep_;
    double t_ = 0;
    std::int64_t start_ = 0;
    bool started_ = false;
};

} // namespace vantorix::ui
