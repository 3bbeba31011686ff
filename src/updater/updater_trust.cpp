// What makes a signed release trusted, and the sequence floor that keeps an old one from
// being offered again.
#include "platform/log.hpp"
#include "net/http.hpp"
#include "release/digest.hpp"
#include "release/signature.hpp"
#include "release/paths.hpp"
#include "updater/updater.hpp"

#include <chrono>

namespace vantorix::updater {
namespace {

std::span<const std::byte> bytesOf(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::expected<std::optional<release::ManifestSignature>, Error>
Updater::authenticate(std::string_view document, std::stop_token stop) const {
    if (!signing())
        return std::nullopt;
    const auto refuse = [](std::string reason) {
        return std::unexpected(Error(Error::Kind::refused, std::move(reason)));
    };

    // The same fetch as the manifest's, with a body limit of its own. Never a fall-back to the
    // unsigned manifest: a missing or broken signature is a refusal like any other.
    const std::string url = source_ + "/" + std::string(release::signatureFileName);
    static_assert(net::signatureLimits.maxBody == release::maxSignatureFile);
    const auto response = net::http::get(url, net::signatureLimits, stop, connections_.get());
    if (!response)
        return refuse("cannot fetch its signature: " + response.error().description);
    if (response->status != 200)
        return refuse("no signature: " + std::string(release::signatureFileName) +
                      " answered HTTP " + std::to_string(response->status));
    const std::string bytes = response->body.text();
    const auto file = release::parseSignatureFile(bytes);
    if (!file)
        return refuse(file.error().description);
    const release::PublicKey* key = keys_->find(file->key);
    if (!key)
        return refuse("signed with key " + file->key + ", which this launcher does not trust");
    if (!key->verifies(release::signedText(*file), file->signature))
        return refuse("the signature is not valid for key " + file->key);
    // Only now is anything in the file believed.
    if (file->manifest != release::sha256(bytesOf(document)))
        return refuse("the signature is for other contents of version.json");
    if (file->expires && now() >= *file->expires)
        return refuse("the signature expired on " + release::utcText(*file->expires));
    // Equal is fine: the same release is fetched at every start until the next one.
    const std::uint64_t floor = sequenceFloor();
    if (file->sequence < floor)
        return refuse("sequence " + std::to_string(file->sequence) +
                      " is older than the installed sequence " + std::to_string(floor));
    if (file->sequence - floor > release::maxSequenceStep)
        return refuse("sequence " + std::to_string(file->sequence) + " is more than " +
                      std::to_string(release::maxSequenceStep) + " above the installed sequence " +
                      std::to_string(floor));
    return release::ManifestSignature{bytes, file->sequence, file->key};
}

// A record that is missing, cannot be read or has been tampered with into something else
// falls back to the release the live folder holds: its kept signature, checked as installed()
// checks it, names the sequence that was installed last. A power cut may leave the record
// empty; the floor must not drop to 0 with it, or an older release could come back.
SequenceFloors Updater::sequenceFloors() const {
    const auto text = fm_->readText(folders_.sequenceRecord());
    auto parsed = text ? parseSequenceFloors(*text) : std::nullopt;
    if (!parsed) {
        SequenceFloors fallback;
        if (const auto kept = installed(); kept && kept->signature)
            fallback.byKey.emplace(kept->signature->key, kept->signature->sequence);
        return fallback;
    }
    SequenceFloors floors = std::move(*parsed);
    // An earlier launcher's bare number is the sequence of the release it installed last; the
    // signature kept in the live folder names the key that signed it. Given to that key, it no
    // longer binds a launcher built with a new key alone, which is how a studio gets its
    // players past a sequence it published by mistake.
    if (floors.unkeyed && floors.byKey.empty())
        if (const auto kept = fm_->readText(live() / GameFolders::keptSignature))
            if (const auto file = release::parseSignatureFile(*kept);
                file && file->sequence == *floors.unkeyed) {
                floors.byKey.emplace(file->key, *floors.unkeyed);
                floors.unkeyed.reset();
            }
    return floors;
}

std::uint64_t Updater::sequenceFloor() const {
    return sequenceFloors().floor(
        [&](const std::string& key) { return keys_ && keys_->find(key) != nullptr; });
}

void Updater::raiseSequence(const release::Release& release) const {
    if (!release.signature)
        return;
    SequenceFloors floors = sequenceFloors();
    const bool raised = floors.raise(release.signature->key, release.signature->sequence);
    // Without a whole record the floors above come from the release just swapped in, which
    // already names this sequence: the record is written all the same.
    const auto text = fm_->readText(folders_.sequenceRecord());
    if (!raised && text && parseSequenceFloors(*text))
        return;
    // The swap is done and cannot be undone; a record that fails to be written leaves the
    // floor where it was, which the next signed update raises again.
    (void)fm_->replace(folders_.sequenceRecord(), bytesOf(sequenceFloorsText(floors)));
}

} // namespace vantorix::updater
