#define ZSTD_STATIC_LINKING_ONLY // ZSTD_c_stableInBuffer
#include "publish/patch_file.hpp"

#include "publish/output_file.hpp"
#include "platform/mapped_file.hpp"
#include "release/digest.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>
#include <zstd.h>

namespace vantorix::publish {
namespace {

struct FreeEncoder {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

platform::Error zstdError(const std::filesystem::path& destination, std::size_t code) {
    return platform::Error{platform::Error::Kind::fileSystem,
                           "cannot make " + destination.string() + ": " + ZSTD_getErrorName(code)};
}

} // namespace

std::expected<std::optional<MadePatch>, platform::Error>
makePatch(const std::filesystem::path& from, int to, const std::filesystem::path& toShown,
          const std::filesystem::path& destination, std::uint64_t limit, std::stop_token stop) {
    const auto earlier = platform::MappedFile::read(from);
    if (!earlier)
        return std::unexpected(earlier.error());
    // Opening the descriptor's own entry under /proc gives the very file `to` is, whatever
    // lies at its path by now.
    const auto next = platform::MappedFile::read("/proc/self/fd/" + std::to_string(to));
    if (!next) {
        platform::Error error = next.error();
        error.description =
            "cannot read " + toShown.string() + " to make its patch: " + error.description;
        return std::unexpected(std::move(error));
    }
    const auto earlierBytes = earlier->bytes();
    const auto nextBytes = next->bytes();

    const std::unique_ptr<ZSTD_CCtx, FreeEncoder> encoder(ZSTD_createCCtx());
    if (!encoder)
        return std::unexpected(platform::fileError(destination, ENOMEM));
    // A match may reach from the end of the new content back to the start of the earlier one.
    const int windowLog = std::clamp<int>(
        std::bit_width(std::max<std::uint64_t>(earlierBytes.size() + nextBytes.size(), 2) - 1),
        ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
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
            return std::unexpected(zstdError(destination, set));
    if (const auto set = ZSTD_CCtx_setPledgedSrcSize(encoder.get(), nextBytes.size());
        ZSTD_isError(set))
        return std::unexpected(zstdError(destination, set));
    if (const auto set =
            ZSTD_CCtx_refPrefix(encoder.get(), earlierBytes.data(), earlierBytes.size());
        ZSTD_isError(set))
        return std::unexpected(zstdError(destination, set));

    auto file = OutputFile::create(destination);
    if (!file)
        return std::unexpected(file.error());
    std::vector<std::byte> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{nextBytes.data(), nextBytes.size(), 0};
    release::Sha256 hash;
    std::uint64_t size = 0;
    while (true) {
        if (stop.stop_requested())
            return std::unexpected(
                platform::Error{platform::Error::Kind::cancelled, "the publish was interrupted"});
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        const std::size_t left = ZSTD_compressStream2(encoder.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(left))
            return std::unexpected(zstdError(destination, left));
        const auto piece = std::span(buffer).first(out.pos);
        size += piece.size();
        // Too large to be worth it: the temporary file goes with `file`.
        if (size >= limit)
            return std::nullopt;
        hash.update(piece);
        if (auto written = file->write(piece); !written)
            return std::unexpected(written.error());
        if (left == 0)
            break;
    }
    if (auto committed = file->commit(); !committed)
        return std::unexpected(committed.error());
    return MadePatch{size, hash.finish(), nextBytes.size()};
}

} // namespace vantorix::publish
