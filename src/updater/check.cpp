#include "updater/http.hpp"
#include "updater/updater.hpp"

namespace vantorix::updater {

std::optional<Updater::Manifest> Updater::check(std::stop_token stop) const {
    // No trimming of a trailing "/" in source, and no cache-busting query: the server sees
    // exactly this URL.
    const auto response = http::get(source_ + "/version.json", checkLimit, stop);
    if (!response || response->status != 200)
        return std::nullopt;
    auto manifest = parseManifest(response->body).manifest;
    if (!manifest || !authenticate(*manifest, response->body, stop))
        return std::nullopt;
    // Whether an update is due depends on the version text alone. No marker (first run, or
    // the live folder was dropped) means any valid manifest is offered.
    if (const auto marker = fm_->readText(live() / ".version");
        marker && *marker == manifest->version)
        return std::nullopt;
    return manifest;
}

} // namespace vantorix::updater
