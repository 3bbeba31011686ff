#include "net/http.hpp"
#include "updater/updater.hpp"

#include <istream>

namespace vantorix::updater {
namespace {

// A log line names this many refused entries of a manifest and counts the rest.
constexpr std::size_t namedRefusals = 3;

} // namespace

Updater::CheckOutcome Updater::check(std::stop_token stop) const {
    // No update server configured anywhere: no request at all, not even a name lookup, and
    // nothing to log.
    if (source_.empty())
        return std::optional<release::Release>();
    // No trimming of a trailing "/" in source, and no cache-busting query: the server sees
    // exactly this URL.
    auto response = net::http::get(manifestUrl(), net::manifestLimits, stop, connections_.get());
    if (!response)
        return std::unexpected(Error(std::move(response.error())));
    if (response->status != 200)
        return std::unexpected(Error(Error::Kind::badServerResponse,
                                     "answered with status " + std::to_string(response->status)));
    // The exact bytes are kept: a signature names their digest, and the swap keeps them beside
    // the files they describe. The pieces go once the one text is made.
    std::string document = response->body.text();
    response->body = net::Body();
    auto manifest = release::parseManifest(std::string_view(document), namedRefusals);
    if (!manifest)
        return std::unexpected(
            Error(Error::Kind::badServerResponse, std::move(manifest.error().description)));
    auto signature = authenticate(document, stop);
    if (!signature)
        return std::unexpected(Error(Error::Kind::refused,
                                     std::string(refusedManifest) + signature.error().description));
    // Whether an update is due depends on the version text alone. No marker (first run, or
    // the live folder was dropped) means any valid manifest is offered.
    if (const auto marker = fm_->readText(live() / GameFolders::versionMarker);
        marker && *marker == manifest->version)
        return std::optional<release::Release>();
    return release::Release(std::move(*manifest), std::move(document), std::move(*signature));
}

} // namespace vantorix::updater
