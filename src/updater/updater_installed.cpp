// What a repair checks the game files against: the manifest the live folder was installed
// from, or else the one the build wrote for the shipped copy.
#include "release/digest.hpp"
#include "release/signature.hpp"
#include "release/paths.hpp"
#include "updater/updater.hpp"

namespace vantorix::updater {

std::expected<release::Release, Error> Updater::installed() const {
    const auto missing = [](const char* what) {
        return std::unexpected(Error(Error::Kind::fileSystem, what));
    };
    const auto refused = [](const char* what) {
        return std::unexpected(Error(Error::Kind::refused, what));
    };
    const auto live = this->live();
    const auto document = fm_->readText(live / GameFolders::keptManifest);
    if (!document)
        return missing("no update is installed");
    auto manifest = release::parseManifest(*document);
    if (!manifest)
        return refused("the installed update's manifest is damaged");
    if (!signing())
        return release::Release(std::move(*manifest), *document, std::nullopt);

    // The data folder is the player's to change, so the kept copy is believed only with its
    // signature. Expiry and sequence were for choosing a release; this one is installed.
    const auto signature = fm_->readText(live / GameFolders::keptSignature);
    if (!signature)
        return missing("the installed update's signature is missing");
    const auto file = release::parseSignatureFile(*signature);
    const release::PublicKey* key = file ? keys_->find(file->key) : nullptr;
    if (!key || !key->verifies(release::signedText(*file), file->signature) ||
        file->manifest !=
            release::sha256(std::as_bytes(std::span(document->data(), document->size()))))
        return refused("the installed update's signature does not hold");
    return release::Release(std::move(*manifest), *document,
                            release::ManifestSignature{*signature, file->sequence, file->key});
}

std::expected<release::Manifest, Error> Updater::shippedManifest() const {
    const auto document = fm_->readText(folders_.shipped() / GameFolders::keptManifest);
    if (!document)
        return std::unexpected(
            Error(Error::Kind::fileSystem, "this build has no record of the files it shipped"));
    auto manifest = release::parseManifest(*document);
    if (!manifest)
        return std::unexpected(
            Error(Error::Kind::refused, "this build's record of the files it shipped is damaged"));
    return std::move(*manifest);
}

std::vector<std::string> Updater::differing(const release::Manifest& manifest,
                                            const std::filesystem::path& folder) const {
    std::vector<std::string> differences;
    for (const auto& [path, digest] : manifest.files)
        if (digestOf(release::locate(folder, path), {}) != digest)
            differences.push_back(path);
    return differences;
}

} // namespace vantorix::updater
