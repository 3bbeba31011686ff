#include "updater/http.hpp"
#include "updater/updater.hpp"

#include <istream>

namespace vantorix::updater {
namespace {

// A log line names this many refused entries of a manifest and counts the rest.
constexpr std::size_t namedRefusals = 3;

} // namespace

Updater::CheckOutcome Updater::check(std::stop_token stop) const {
    // No trimming of a trailing "/" in source, and no cache-busting query: the server sees
    // exactly this URL.
    auto response = http::get(manifestUrl(), manifestLimits, std::move(stop));
    if (!response)
        return std::unexpected(std::move(response.error().description));
    if (response->status != 200)
        return std::unexpected("answered with status " + std::to_string(response->status));
    // Each piece of the document goes as soon as the parser is past it.
    BodyReader body(std::move(response->body));
    std::istream stream(&body);
    auto reading = parseManifest(stream, namedRefusals);
    if (!reading.manifest)
        return std::unexpected(std::move(reading.reason));
    // Whether an update is due depends on the version text alone. No marker (first run, or
    // the live folder was dropped) means any valid manifest is offered.
    if (const auto marker = fm_->readText(live() / ".version");
        marker && *marker == reading.manifest->version)
        return std::optional<Manifest>();
    return std::move(reading.manifest);
}

} // namespace vantorix::updater
