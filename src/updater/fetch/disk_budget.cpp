/*
 * Keeps a running estimate of free space between looks at the file system. A claim raises
 * pending_, wrote moves bytes from there to writtenSince_, and release drops them; fits subtracts
 * both from the last measured figure. A new measurement clears writtenSince_ but leaves pending_,
 * which is still to be written.
 */
#include "text/amount.hpp"
#include "updater/fetch/disk_budget.hpp"

#include "updater/fetch/errors.hpp"

#include <algorithm>

namespace vantorix::updater {

std::uint64_t DiskBudget::reserveFor(const net::DiskReserve& reserve, std::uint64_t total) {
    // Dividing first keeps a huge total from overflowing in the multiplication.
    return std::max(reserve.minimum, total / 100 * reserve.percent);
}

std::expected<void, Error> DiskBudget::measure() {
    const auto space = fm_.space(folder_);
    if (!space)
        return std::unexpected(space.error());
    measured_ = true;
    free_ = space->free;
    keep_ = reserveFor(reserve_, space->total);
    writtenSince_ = 0;
    return {};
}

bool DiskBudget::fits(std::uint64_t bytes) const {
    // What is claimed and not yet written is not in the file system's figure yet; what was
    // written since the last look may not be either.
    const std::uint64_t used = writtenSince_ + pending_;
    // The order matters: each comparison proves that the next unsigned subtraction cannot wrap.
    // With 100 free, 30 kept and 50 used, a claim of 20 fits and 21 does not.
    return free_ >= keep_ && free_ - keep_ >= used && free_ - keep_ - used >= bytes;
}

std::expected<void, Error> DiskBudget::claim(std::uint64_t bytes) {
    if (!measured_ || writtenSince_ >= lookAgainAfter || !fits(bytes))
        if (auto looked = measure(); !looked)
            return looked;
    if (!fits(bytes)) {
        const std::uint64_t needed = pending_ + bytes + keep_;
        return std::unexpected(
            Error{Error::Kind::fileSystem,
                  "not enough disk space in " + folder_.string() + ": " + text::amountText(needed) +
                      " needed (" + text::amountText(pending_ + bytes) + " for the update and " +
                      text::amountText(keep_) + " kept free for other programs), " +
                      text::amountText(free_) + " free"});
    }
    pending_ += bytes;
    return {};
}

void DiskBudget::wrote(std::uint64_t bytes) {
    // Capped so that pending_ stops at zero instead of wrapping.
    bytes = std::min(bytes, pending_);
    pending_ -= bytes;
    writtenSince_ += bytes;
}

void DiskBudget::release(std::uint64_t bytes) {
    pending_ -= std::min(bytes, pending_);
}

} // namespace vantorix::updater
