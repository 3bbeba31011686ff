/*
 * Turns announced lengths and arriving bytes into a fraction that never falls. Each event works
 * out how many bytes newly count, passes them to advance, and only then takes them off missing_ or
 * unknown_, because advance divides by what was left beforehand. Once a file is done, later calls
 * for it change nothing.
 */
#include "updater/fetch/byte_progress.hpp"

#include <algorithm>

namespace vantorix::updater {

ByteProgress::ByteProgress(std::size_t files) : files_(files), unknown_(files) {
    if (files == 0)
        fraction_ = 1;
}

double ByteProgress::typical() const {
    return lengthCount_ == 0 ? 1.0 : lengths_ / static_cast<double>(lengthCount_);
}

double ByteProgress::remaining() const {
    return missing_ + static_cast<double>(unknown_) * typical();
}

void ByteProgress::advance(double bytes) {
    const double left = remaining();
    if (bytes <= 0 || left <= 0)
        return;
    // With two files, the first sized at 100, 200 bytes are expected: 50 arriving give 50/200 =
    // 0.25, and the next 50 give 0.25 + 0.75 * 50/150 = 0.5.
    fraction_ += (1.0 - fraction_) * std::min(bytes / left, 1.0);
    fraction_ = std::min(fraction_, 1.0);
}

void ByteProgress::sized(std::size_t file, std::optional<std::int64_t> length) {
    if (file >= files_.size() || files_[file].state != State::unknown)
        return;
    File& f = files_[file];
    if (!length || *length < 0) {
        f.state = State::unsized;
        return;
    }
    f.state = State::sized;
    f.length = *length;
    // From here missing_ carries the file; an unsized one stays in unknown_ until finished.
    --unknown_;
    lengths_ += static_cast<double>(*length);
    ++lengthCount_;
    // Bytes that came before the size was known count now.
    const auto early = std::min(f.got, f.length);
    missing_ += static_cast<double>(f.length);
    advance(static_cast<double>(early));
    missing_ -= static_cast<double>(early);
}

void ByteProgress::received(std::size_t file, std::int64_t bytes) {
    if (file >= files_.size() || bytes <= 0)
        return;
    File& f = files_[file];
    if (f.state == State::done)
        return;
    // The earlier total limits what counts: at 90 of 100, 30 more bytes count as 10.
    const auto before = f.got;
    f.got += bytes;
    if (f.state != State::sized)
        return;
    // Bytes past the announced length (the transfer will fail) move nothing.
    const auto counted = std::max<std::int64_t>(std::min(f.got, f.length) - before, 0);
    advance(static_cast<double>(counted));
    missing_ -= static_cast<double>(counted);
}

void ByteProgress::finished(std::size_t file) {
    if (file >= files_.size() || files_[file].state == State::done)
        return;
    File& f = files_[file];
    if (f.state == State::sized) {
        const auto rest = std::max<std::int64_t>(f.length - f.got, 0);
        advance(static_cast<double>(rest));
        missing_ -= static_cast<double>(rest);
    } else {
        // A file of unknown size counts as a typical one, all at once.
        advance(typical());
        --unknown_;
    }
    f.state = State::done;
    if (++done_ == files_.size()) {
        // Set outright, since rounding in the steps could stop just short of 1.
        fraction_ = 1;
        missing_ = 0;
    }
}

} // namespace vantorix::updater
