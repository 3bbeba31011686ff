/*
 * Builds a binary patch by compressing the new content with the earlier content as a zstd prefix,
 * so matching stretches become references instead of data. Both files are mapped, the encoder is
 * set up, and only then is the destination file opened. From there a loop compresses a piece,
 * counts it against the limit, hashes it and writes it. Commit comes after the last piece, so an
 * error, a stop or an oversized patch returns before anything is committed.
 */
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_c_stableInBuffer
#include "publish/patch_file.hpp"

#include "platform/mapped_file.hpp"
#include "platform/owner.hpp"
#include "release/digest.hpp"
#include "server/mime.hpp"

#include <algorithm>
#include <bit>
#include <vector>
#include <zstd.h>

namespace vantorix::publish {
namespace {

Error zstdError(const std::filesystem::path& shown, std::size_t code) {
    return Error{Error::Kind::file,
                 "cannot make " + shown.string() + ": " + ZSTD_getErrorName(code)};
}

} // namespace

Result<std::optional<MadePatch>> makePatch(const std::filesystem::path& from, int to,
                                           const std::filesystem::path& toShown,
                                           Destination& destination, std::string_view relative,
                                           const std::filesystem::path& shown, std::uint64_t limit,
                                           std::stop_token stop) {
    const auto earlier = platform::MappedFile::read(from);
    if (!earlier)
        return std::unexpected(fromPlatform(earlier.error()));
    // Opening the descriptor's own entry under /proc gives the very file `to` is, whatever
    // lies at its path by now.
    const auto next = platform::MappedFile::read("/proc/self/fd/" + std::to_string(to));
    // The path read here is a /proc entry that means nothing to the user, so the message names
    // `toShown` instead.
    if (!next) {
        Error error = fromPlatform(next.error());
        error.description =
            "cannot read " + toShown.string() + " to make its patch: " + error.description;
        return std::unexpected(std::move(error));
    }
    // The encoder reads through these two views without copying, so both mappings must outlive its
    // last call.
    const auto earlierBytes = earlier->bytes();
    const auto nextBytes = next->bytes();

    const platform::Owner<ZSTD_CCtx, ZSTD_freeCCtx> encoder(ZSTD_createCCtx());
    if (!encoder)
        return std::unexpected(fileError(shown, ENOMEM));
    // A match may reach from the end of the new content back to the start of the earlier one.
    const int windowLog = std::clamp<int>(
        std::bit_width(std::max<std::uint64_t>(earlierBytes.size() + nextBytes.size(), 2) - 1),
        ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
    // `windowLog` is the combined size rounded up to a power of two: 5000 bytes give
    // bit_width(4999) = 13, a window of 8192.
    for (const auto& [parameter, value] : {
             std::pair{ZSTD_c_compressionLevel, patchLevel},
             {ZSTD_c_enableLongDistanceMatching, 1},
             {ZSTD_c_windowLog, windowLog},
             {ZSTD_c_checksumFlag, 1},
             {ZSTD_c_contentSizeFlag, 1},
             // The new file is mapped whole: the encoder reads it in place, with no copy.
             {ZSTD_c_stableInBuffer, 1},
         })
        if (const auto set = ZSTD_CCtx_setParameter(encoder.get(), parameter, value);
            ZSTD_isError(set))
            return std::unexpected(zstdError(shown, set));
    if (const auto set = ZSTD_CCtx_setPledgedSrcSize(encoder.get(), nextBytes.size());
        ZSTD_isError(set))
        return std::unexpected(zstdError(shown, set));
    // The prefix serves one frame only, and decoding needs exactly the same earlier bytes.
    if (const auto set =
            ZSTD_CCtx_refPrefix(encoder.get(), earlierBytes.data(), earlierBytes.size());
        ZSTD_isError(set))
        return std::unexpected(zstdError(shown, set));

    auto file = destination.create(relative, server::mime("zst"), stop);
    if (!file)
        return std::unexpected(file.error());
    std::vector<std::byte> buffer(ZSTD_CStreamOutSize());
    // Declared outside the loop because a stable input buffer must be passed unchanged to each
    // call, with `pos` as zstd left it.
    ZSTD_inBuffer in{nextBytes.data(), nextBytes.size(), 0};
    release::Sha256 hash;
    std::uint64_t size = 0;
    while (true) {
        if (stop.stop_requested())
            return std::unexpected(interruptedError());
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        // All input is present from the start, hence ZSTD_e_end at once; the result is nonzero
        // while output remains to be flushed.
        const std::size_t left = ZSTD_compressStream2(encoder.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(left))
            return std::unexpected(zstdError(shown, left));
        const auto piece = std::span(buffer).first(out.pos);
        // Counted before writing: with a limit of 1000, a patch of 999 bytes is kept and one of
        // 1000 dropped.
        size += piece.size();
        // Too large to be worth it: the uncommitted `file` leaves nothing behind.
        if (size >= limit)
            return std::nullopt;
        // The digest covers the compressed patch, not the content it makes.
        hash.update(piece);
        if (auto written = (*file)->write(piece); !written)
            return std::unexpected(written.error());
        if (left == 0)
            break;
    }
    if (auto committed = (*file)->commit(); !committed)
        return std::unexpected(committed.error());
    return MadePatch{size, hash.finish(), nextBytes.size()};
}

} // namespace vantorix::publish
