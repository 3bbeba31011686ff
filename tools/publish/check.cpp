#include "publish/check.hpp"

#include "publish/names.hpp"
#include "publish/progress.hpp"
#include "publish/workers.hpp"
#include "updater/http.hpp"
#include "updater/limits.hpp"
#include "updater/manifest.hpp"
#include "updater/sha.hpp"
#include "updater/signature.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

namespace vantorix::publish {
namespace {

namespace http = updater::http;

struct Outcome {
    enum class Kind { matches, missing, differs, failed };
    Kind kind = Kind::failed;
    std::string detail;
};

struct Stream {
    updater::Sha256 sha;
    std::atomic<std::uint64_t>& bytes;
};

std::size_t hashPiece(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    // Nothing may be thrown back into libcurl; a short count makes it abort the transfer.
    try {
        auto& stream = *static_cast<Stream*>(user);
        stream.sha.update(std::as_bytes(std::span(data, size * count)));
        stream.bytes.fetch_add(size * count, std::memory_order_relaxed);
        return size * count;
    } catch (...) {
        return 0;
    }
}

// One file, fetched as the launcher fetches it (base URL followed by the manifest path) and
// hashed as it arrives, without keeping the body. The handle is reused from file to file so
// that the connection is too.
Outcome fetchAndCompare(CURL* easy, const std::string& url, const std::string& expected,
                        std::atomic<std::uint64_t>& bytes) {
    const http::Url parsed = http::parseUrl(url);
    if (!parsed)
        return {Outcome::Kind::failed, "not a URL: " + url};
    Stream stream{updater::Sha256(), bytes};
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(easy, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // The launcher's own limits, so that a server it would give up on fails here too.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(updater::connectLimit.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(updater::idleLimit.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, hashPiece);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    const CURLcode result = curl_easy_perform(easy);
    // The handle outlives these locals; it must not point at them any more.
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    if (result != CURLE_OK)
        return {Outcome::Kind::failed, http::describe(result, detail)};

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 404 || status == 410)
        return {Outcome::Kind::missing, "HTTP " + std::to_string(status)};
    if (status != 200)
        return {Outcome::Kind::failed, "HTTP " + std::to_string(status)};
    const std::string digest = stream.sha.finish();
    if (digest != expected)
        return {Outcome::Kind::differs, "listed " + expected + ", served " + digest};
    return {Outcome::Kind::matches, {}};
}

// What the signature beside the manifest says, as launchers built with signing keys would
// judge it (all but the key, which only those launchers know). True when nothing is wrong
// with it, or there is none.
bool reportSignature(const std::string& url, const std::string& manifest) {
    const std::string signatureUrl = url + "/" + std::string(updater::signatureFileName);
    const auto response = http::get(signatureUrl, updater::manifestLimits, {});
    if (response && (response->status == 404 || response->status == 410)) {
        std::cout << "unsigned: no " << updater::signatureFileName
                  << " (launchers built with signing keys refuse this release)\n";
        return true;
    }
    if (!response || response->status != 200) {
        std::cout << "cannot fetch " << signatureUrl << ": "
                  << (response ? "HTTP " + std::to_string(response->status)
                               : response.error().description)
                  << "\n";
        return false;
    }
    const auto file = updater::parseSignatureFile(response->body.text());
    if (!file) {
        std::cout << file.error() << "\n";
        return false;
    }
    std::cout << "signed with key " << file->key << ", sequence " << file->sequence << ", "
              << (file->expires ? "expires " + updater::utcText(*file->expires) : "no expiry")
              << "\n";
    updater::Sha256 sha;
    sha.update(std::as_bytes(std::span(manifest.data(), manifest.size())));
    if (file->manifest != sha.finish()) {
        std::cout << "the signature is for other contents of version.json: launchers refuse it\n";
        return false;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (file->expires && *file->expires <= now) {
        std::cout << "the signature has expired: launchers refuse it\n";
        return false;
    }
    return true;
}

} // namespace

int runCheck(const CheckOptions& options) {
    // Exactly what the launcher asks for: nothing trimmed, nothing added.
    const std::string manifestUrl = options.url + "/version.json";
    if (!http::parseUrl(manifestUrl)) {
        std::cerr << "vantorix-publish: not a URL: " << options.url << "\n";
        return 2;
    }
    const auto response = http::get(manifestUrl, updater::manifestLimits, {});
    if (!response) {
        std::cout << "cannot fetch " << manifestUrl << ": " << response.error().description << "\n";
        return 1;
    }
    if (response->status != 200) {
        std::cout << manifestUrl << " answered HTTP " << response->status << "\n";
        return 1;
    }
    // The exact bytes are kept: the signature names their digest.
    const std::string document = response->body.text();
    const auto reading = updater::parseManifest(std::string_view(document));
    if (!reading.manifest) {
        std::cout << reading.reason << "\n"
                  << "the launcher refuses the manifest at " << manifestUrl << "\n";
        return 1;
    }
    const updater::Manifest& manifest = *reading.manifest;
    const bool signatureHolds = reportSignature(options.url, document);

    const std::vector<std::pair<std::string, std::string>> files(manifest.files.begin(),
                                                                 manifest.files.end());
    std::vector<Outcome> outcomes(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::uint64_t> bytes{0};
    const auto worker = [&] {
        const http::Easy easy = http::makeEasy();
        if (easy)
            http::applyCommonOptions(easy.get());
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            const auto& [path, digest] = files[i];
            outcomes[i] = easy ? fetchAndCompare(easy.get(), options.url + path, digest, bytes)
                               : Outcome{Outcome::Kind::failed, "out of memory"};
            done.fetch_add(1, std::memory_order_relaxed);
        }
    };
    const ProgressDisplay progress(outputIsTerminal());
    Waiting waiting;
    if (progress.enabled())
        waiting.tick = [&] { progress.draw({bytes.load(), 0, done.load(), files.size(), 0}); };
    // As many transfers at once as the launcher makes.
    if (!files.empty())
        runWorkers(std::min(updater::maxTransfers, files.size()), worker, waiting);
    progress.clear();

    std::map<Outcome::Kind, std::size_t> counts;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Outcome& outcome = outcomes[i];
        ++counts[outcome.kind];
        const char* label = outcome.kind == Outcome::Kind::missing   ? "missing"
                            : outcome.kind == Outcome::Kind::differs ? "differs"
                                                                     : "failed ";
        if (outcome.kind != Outcome::Kind::matches)
            std::cout << label << " " << files[i].first << ": " << outcome.detail << "\n";
    }
    const std::size_t bad = files.size() - counts[Outcome::Kind::matches];
    std::cout << "checked version " << displayName(manifest.version) << " at " << options.url
              << ": " << files.size() << (files.size() == 1 ? " file, " : " files, ");
    if (bad == 0) {
        std::cout << "all match\n";
        return signatureHolds ? 0 : 1;
    }
    std::cout << bad << " wrong (" << counts[Outcome::Kind::missing] << " missing, "
              << counts[Outcome::Kind::differs] << " differ, " << counts[Outcome::Kind::failed]
              << " failed)\n";
    return 1;
}

} // namespace vantorix::publish
