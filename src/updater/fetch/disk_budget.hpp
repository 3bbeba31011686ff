// How much an update may still write to the data folder's file system. It leaves a reserve free
// there for the player's saves and every other program, so that a server which sends without
// end, or a game larger than the disk, fails the update instead of filling the disk.
#pragma once

#include "updater/fetch/errors.hpp"
#include "platform/file_manager.hpp"
#include "net/limits.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>

namespace vantorix::updater {

// One per step, on one thread. Claims are bytes about to be written; the budget follows them
// itself and asks the file system again now and then, and whenever a claim would not fit, so
// that space taken or freed by anyone else counts too.
class DiskBudget {
  public:
    // Measure again after this much has been written since the last look.
    static constexpr std::uint64_t lookAgainAfter = std::uint64_t{16} << 20;

    DiskBudget(std::filesystem::path folder, net::DiskReserve reserve,
               const platform::FileManager& fm)
        : folder_(std::move(folder)), reserve_(reserve), fm_(fm) {}

    // `bytes` more are about to be written. Fails, and claims nothing, when writing them (and
    // what is claimed and not yet written) would leave less than the reserve free: a
    // "not enough disk space" error that names what is needed and what is free.
    std::expected<void, Error> claim(std::uint64_t bytes);
    // `bytes` of what was claimed have been written.
    void wrote(std::uint64_t bytes);
    // `bytes` of what was claimed will never be written.
    void release(std::uint64_t bytes);

    // The reserve on a file system of `total` bytes.
    static std::uint64_t reserveFor(const net::DiskReserve& reserve, std::uint64_t total);

  private:
    std::expected<void, Error> measure();
    bool fits(std::uint64_t bytes) const;

    std::filesystem::path folder_;
    net::DiskReserve reserve_;
    const platform::FileManager& fm_;
    bool measured_ = false;
    std::uint64_t free_ = 0;         // at the last look
    std::uint64_t keep_ = 0;         // the reserve, from the file system's size
    std::uint64_t writtenSince_ = 0; // since the last look
    std::uint64_t pending_ = 0;      // claimed, not yet written
};

} // namespace vantorix::updater
