#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer
#include "text/amount.hpp"
#include "updater/patch/patch_apply.hpp"

#include "platform/owner.hpp"
#include "platform/unique_fd.hpp"
#include "updater/fetch/errors.hpp"
#include "platform/mapped_file.hpp"
#include "release/patch_index.hpp"
#include "release/digest.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace vantorix::updater {
namespace {

// Pages of both files are let go after this much output, so that the process's memory stays
// near this size whatever the file's.
constexpr std::size_t letGoEvery = std::size_t{16} << 20;

Error refused(const std::filesystem::path& patch, std::string why) {
    return Error{Error::Kind::badServerResponse, patch.filename().string() + ": " + std::move(why)};
}

// Reads what fits into `buffer` from `fd`; the count, or -1 with errno set.
ssize_t readSome(int fd, std::span<std::byte> buffer) {
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Fills `buffer` from the start of `fd` as far as the file goes; the count, or -1.
ssize_t readFull(int fd, std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = readSome(fd, buffer.subspan(filled));
        if (n < 0)
            return n;
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

// The decoder is fed this much of the patch per call. A patch is mostly long matches: a block
// of 128 KiB that the earlier content already holds takes a dozen bytes, so this makes at most
// a few MiB per call, and a stop request comes through within milliseconds.
constexpr std::size_t feedPiece = 256;

} // namespace

std::expected<PatchFrame, Error> readPatchFrame(const std::filesystem::path& base,
                                                const std::filesystem::path& patch,
                                                std::optional<std::uint64_t> targetSize) {
    std::error_code error;
    const std::uint64_t earlier = std::filesystem::file_size(base, error);
    if (error)
        return std::unexpected(platform::fileError(base, error.value()));
    const platform::UniqueFd in(::open(patch.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return std::unexpected(platform::fileError(patch, errno));
    std::array<std::byte, ZSTD_FRAMEHEADERSIZE_MAX> head{};
    const ssize_t filled = readFull(in.get(), head);
    if (filled < 0)
        return std::unexpected(platform::fileError(patch, errno));

    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, head.data(), static_cast<std::size_t>(filled)) != 0 ||
        header.frameType != ZSTD_frame)
        return std::unexpected(refused(patch, "not a patch"));
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        header.frameContentSize == ZSTD_CONTENTSIZE_ERROR ||
        header.frameContentSize > release::maxPatchedSize)
        return std::unexpected(refused(patch, "no usable content size"));
    const std::uint64_t size = header.frameContentSize;
    if (targetSize && size != *targetSize)
        return std::unexpected(refused(patch, "declares " + std::to_string(size) +
                                                  " bytes, not the " + std::to_string(*targetSize) +
                                                  " its index lists"));
    // A patch never needs to reach further back than the earlier content and the new one
    // together; a larger window is refused rather than trusted.
    const std::uint64_t ceiling =
        std::min<std::uint64_t>(release::maxPatchedSize, std::bit_ceil(earlier + size));
    if (header.windowSize > ceiling)
        return std::unexpected(
            refused(patch, "asks for a window of " + text::amountText(header.windowSize)));
    const int windowLog = std::max<int>(
        ZSTD_WINDOWLOG_MIN, std::bit_width(std::max<std::uint64_t>(header.windowSize, 1) - 1));
    return PatchFrame{size, windowLog};
}

std::expected<std::string, Error> applyPatch(const std::filesystem::path& base,
                                             const std::filesystem::path& patch,
                                             const std::filesystem::path& target,
                                             const PatchFrame& frame, std::stop_token stop) {
    auto earlier = platform::MappedFile::read(base);
    if (!earlier)
        return std::unexpected(std::move(earlier.error()));
    const platform::UniqueFd in(::open(patch.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return std::unexpected(platform::fileError(patch, errno));
    const std::uint64_t size = frame.size;

    // A new name in the new folder: whatever may have it already is unlinked, not written
    // through.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(platform::fileError(target, errno));
    const platform::UniqueFd out(
        ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out)
        return std::unexpected(platform::fileError(target, errno));
    // Blocks are allocated before the mapping is written: a full disk fails here, not with a
    // fault in the middle of a write through the mapping.
    if (size > 0)
        if (const int error = ::posix_fallocate(out.get(), 0, static_cast<off_t>(size)); error != 0)
            return std::unexpected(platform::fileError(target, error));
    auto made = platform::MappedFile::write(out.get(), size, target);
    if (!made)
        return std::unexpected(std::move(made.error()));

    const platform::Owner<ZSTD_DCtx, ZSTD_freeDCtx> decoder(ZSTD_createDCtx());
    if (!decoder)
        return std::unexpected(platform::fileError(target, ENOMEM));
    const auto earlierBytes = earlier->bytes();
    if (ZSTD_isError(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, frame.windowLog)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(decoder.get(), earlierBytes.data(), earlierBytes.size())))
        return std::unexpected(refused(patch, "the decoder refuses its settings"));

    const auto output = made->bytes();
    ZSTD_outBuffer to{output.data(), output.size(), 0};
    std::vector<std::byte> input(ZSTD_DStreamInSize());
    std::size_t read = 0;     // bytes of `input` read from the patch
    std::size_t consumed = 0; // of those, fed to the decoder
    release::Sha256 hash;
    std::size_t hashed = 0;
    std::size_t sinceLetGo = 0;
    while (true) {
        if (stop.stop_requested())
            return std::unexpected(cancelled());
        if (consumed == read) {
            const ssize_t n = readSome(in.get(), input);
            if (n < 0)
                return std::unexpected(platform::fileError(patch, errno));
            if (n == 0)
                return std::unexpected(refused(patch, "ends before its frame"));
            read = static_cast<std::size_t>(n);
            consumed = 0;
        }
        ZSTD_inBuffer from{input.data() + consumed, std::min(feedPiece, read - consumed), 0};
        const std::size_t left = ZSTD_decompressStream(decoder.get(), &to, &from);
        if (ZSTD_isError(left))
            return std::unexpected(refused(patch, ZSTD_getErrorName(left)));
        consumed += from.pos;
        // The new bytes are hashed as they are written, while they are still in memory.
        const auto fresh = output.subspan(hashed, to.pos - hashed);
        hash.update(fresh);
        hashed = to.pos;
        sinceLetGo += fresh.size();
        if (sinceLetGo >= letGoEvery) {
            earlier->letGo();
            made->letGo();
            sinceLetGo = 0;
        }
        if (left == 0)
            break;
    }
    std::byte extra{};
    if (consumed != read || readSome(in.get(), std::span(&extra, 1)) != 0)
        return std::unexpected(refused(patch, "has bytes after its frame"));
    if (hashed != size)
        return std::unexpected(refused(patch, "made fewer bytes than it declares"));
    return hash.finish();
}

namespace {

// What a budget claim still holds back when the step ends early.
class Claim {
  public:
    explicit Claim(DiskBudget& budget) : budget_(budget) {}
    ~Claim() { budget_.release(claimed_ - written_); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    std::expected<void, Error> take(std::uint64_t bytes) {
        if (auto room = budget_.claim(bytes); !room)
            return room;
        claimed_ += bytes;
        return {};
    }
    void wrote(std::uint64_t bytes) {
        written_ += bytes;
        budget_.wrote(bytes);
    }

  private:
    DiskBudget& budget_;
    std::uint64_t claimed_ = 0;
    std::uint64_t written_ = 0;
};

} // namespace

std::expected<std::string, Error> applyPatch(const std::filesystem::path& base,
                                             const std::filesystem::path& patch,
                                             const std::filesystem::path& target,
                                             std::optional<std::uint64_t> targetSize,
                                             DiskBudget& budget, std::stop_token stop) {
    const auto frame = readPatchFrame(base, patch, targetSize);
    if (!frame)
        return std::unexpected(frame.error());
    Claim claim(budget);
    if (auto room = claim.take(frame->size); !room)
        return std::unexpected(std::move(room.error()));
    auto digest = applyPatch(base, patch, target, *frame, std::move(stop));
    if (digest)
        claim.wrote(frame->size);
    return digest;
}

} // namespace vantorix::updater
