#include "publish/signing.hpp"

#include "platform/file_manager.hpp"
#include "platform/unique_fd.hpp"
#include "release/digest.hpp"
#include "release/signature.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorix::publish {
namespace {

namespace fs = std::filesystem;

constexpr int exitFailed = 1;
constexpr int exitRefused = 2;

std::unexpected<Error> failure(Error::Kind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}

// Only a regular file is read: a folder named by mistake is a plain failure, where a stream
// would throw from deep inside its first read.
std::optional<std::string> readWhole(const fs::path& file) {
    const auto bytes = platform::FileManager().read(file);
    if (!bytes)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Writes `text` as a new file `destination` with `mode`, whatever the umask. The file appears
// whole under its name or not at all, and an existing file is never replaced: link() refuses
// an existing name in the same step that creates it. An error is the errno value.
std::optional<int> createNew(const fs::path& destination, std::string_view text, mode_t mode) {
    std::string temporary = (destination.parent_path() / ".vantorix-key-XXXXXX").string();
    platform::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    const auto fail = [&](int error) -> std::optional<int> {
        ::unlink(temporary.c_str());
        return error;
    };
    if (::fchmod(fd.get(), mode) != 0)
        return fail(errno);
    for (std::string_view rest = text; !rest.empty();) {
        const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return fail(errno);
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::link(temporary.c_str(), destination.c_str()) != 0)
        return fail(errno);
    ::unlink(temporary.c_str());
    return std::nullopt;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

Result<Signer> prepareSigner(const SigningOptions& options, const fs::path& outDir) {
    const auto pem = readWhole(options.key);
    if (!pem)
        return failure(Error::Kind::file, "cannot read the key " + options.key.string());
    auto key = release::PrivateKey::fromPem(*pem);
    if (!key)
        return failure(Error::Kind::refused, options.key.string() + ": " + key.error().description);

    // The last release's signature, if OUT_DIR holds one.
    const fs::path lastFile = outDir / release::signatureFileName;
    std::optional<std::uint64_t> last;
    std::error_code ec;
    if (!outDir.empty() && fs::exists(lastFile, ec)) {
        const auto text = readWhole(lastFile);
        // Unreadable or out of shape, it leaves the last sequence unknown: a refusal either
        // way unless --sequence gives the next one.
        Result<release::SignatureFile> parsed = failure(Error::Kind::file, "it cannot be read");
        if (text) {
            if (auto file = release::parseSignatureFile(*text))
                parsed = std::move(*file);
            else
                parsed = failure(Error::Kind::refused, std::move(file.error().description));
        }
        if (!parsed && !options.sequence)
            return failure(Error::Kind::refused, lastFile.string() + ": " +
                                                     parsed.error().description +
                                                     "; give the sequence with --sequence N");
        if (parsed)
            last = parsed->sequence;
    }
    // Launchers take no sequence more than maxSequenceStep above the one they installed, and
    // a new player's launcher has installed none: no release above it reaches every player.
    // Compared before adding one, so that the largest sequence there is never wraps to 0.
    const std::uint64_t limit = release::maxSequenceStep;
    if (!options.sequence && last && *last >= limit)
        return failure(Error::Kind::refused,
                       "the last release's sequence " + std::to_string(*last) + " in " +
                           lastFile.string() + " leaves no next one: the limit is " +
                           std::to_string(limit) +
                           "; sign with a new key, in a new launcher build that trusts it alone, "
                           "and start again from --sequence 1 in an OUT_DIR without this "
                           "signature");
    std::uint64_t sequence = options.sequence.value_or(last.value_or(0) + 1);
    if (sequence > limit)
        return failure(Error::Kind::refused,
                       "sequence " + std::to_string(sequence) + " is above the limit of " +
                           std::to_string(limit) +
                           ": launchers refuse a sequence more than that above the "
                           "one they installed, and a new player's launcher has "
                           "installed none");
    if (last && sequence <= *last)
        return failure(Error::Kind::refused,
                       "sequence " + std::to_string(sequence) +
                           " is not above the last release's " + std::to_string(*last) + " in " +
                           lastFile.string() +
                           "; launchers that installed it would refuse this one");
    std::optional<std::int64_t> expires;
    if (options.lifetime)
        expires = now() + *options.lifetime;
    return Signer{std::move(*key), sequence, expires};
}

std::string signatureFor(const Signer& signer, std::string_view manifestText) {
    release::SignatureFile file;
    file.key = signer.key.id();
    release::Sha256 sha;
    sha.update(std::as_bytes(std::span(manifestText.data(), manifestText.size())));
    file.manifest = sha.finish();
    file.sequence = signer.sequence;
    file.expires = signer.expires;
    file.signature = signer.key.sign(release::signedText(file));
    return release::signatureFileText(file);
}

int runNewKey(const NewKeyOptions& options) {
    const fs::path privateFile = options.dir / "private-key.pem";
    const fs::path publicFile = options.dir / "public-key.pem";
    const auto fail = [](int status, const std::string& message) {
        std::cerr << "vantorix-publish: " << message << "\n";
        return status;
    };
    std::error_code ec;
    for (const fs::path& file : {privateFile, publicFile})
        if (fs::symlink_status(file, ec).type() != fs::file_type::not_found)
            return fail(exitRefused, file.string() + " already exists; a key is never "
                                                     "overwritten (choose another folder)");
    if (fs::create_directories(options.dir, ec); ec)
        return fail(exitFailed, "cannot create " + options.dir.string() + ": " + ec.message());

    const auto key = release::PrivateKey::generate();
    if (!key)
        return fail(exitFailed, key.error().description);
    // The private key is readable by its owner alone from the moment it has a name.
    const auto written = [&](const fs::path& file, int error) {
        return fail(error == EEXIST ? exitRefused : exitFailed,
                    file.string() + ": " + std::strerror(error));
    };
    if (const auto error = createNew(privateFile, key->privatePem(), 0600))
        return written(privateFile, *error);
    if (const auto error = createNew(publicFile, key->publicPem(), 0644)) {
        // Half a pair is no use; the private key was this run's own, so it goes.
        ::unlink(privateFile.c_str());
        return written(publicFile, *error);
    }
    std::cout << "made the Ed25519 key " << key->id() << "\n"
              << "  private key: " << privateFile.string() << "\n"
              << "    signs releases (--sign). Keep it secret: never ship it with the game, "
                 "never upload it.\n"
              << "  public key:  " << publicFile.string() << "\n"
              << "    build launchers with it: -DVANTORIX_SIGNING_KEYS=" << publicFile.string()
              << "\n";
    return 0;
}

} // namespace vantorix::publish
