#include "publish/check.hpp"

#include "platform/environment.hpp"
#include "platform/owner.hpp"
#include "publish/core_dumps.hpp"
#include "publish/names.hpp"
#include "publish/progress.hpp"
#include "publish/s3/s3_credentials.hpp"
#include "publish/s3/s3_request.hpp"
#include "publish/workers.hpp"
#include "net/http.hpp"
#include "net/limits.hpp"
#include "release/manifest.hpp"
#include "release/digest.hpp"
#include "release/signature.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::publish {
namespace {

namespace http = net::http;

struct Outcome {
    enum class Kind { matches, missing, differs, failed };
    Kind kind = Kind::failed;
    std::string detail;
};

struct Stream {
    release::Sha256 sha;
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

// One file, fetched from the URL the launcher fetches it from and hashed as it arrives, without
// keeping the body. The handle is reused from file to file so that the connection is too.
Outcome fetchAndCompare(CURL* easy, const std::string& url, const std::string& expected,
                        std::atomic<std::uint64_t>& bytes) {
    const net::http::Url parsed = net::http::parseUrl(url);
    if (!parsed)
        return {Outcome::Kind::failed, "not a URL: " + url};
    Stream stream{release::Sha256(), bytes};
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(easy, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // The launcher's own limits, so that a server it would give up on fails here too.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(net::connectLimit.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(net::idleLimit.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, hashPiece);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    const CURLcode result = curl_easy_perform(easy);
    // The handle outlives these locals; it must not point at them any more.
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    if (result != CURLE_OK)
        return {Outcome::Kind::failed, net::http::describe(result, detail)};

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
    const std::string signatureUrl = url + "/" + std::string(release::signatureFileName);
    const auto response = net::http::get(signatureUrl, net::signatureLimits, {});
    if (response && (response->status == 404 || response->status == 410)) {
        std::cout << "unsigned: no " << release::signatureFileName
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
    const auto file = release::parseSignatureFile(response->body.text());
    if (!file) {
        std::cout << file.error().description << "\n";
        return false;
    }
    std::cout << "signed with key " << file->key << ", sequence " << file->sequence << ", "
              << (file->expires ? "expires " + release::utcText(*file->expires) : "no expiry")
              << "\n";
    release::Sha256 sha;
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

// Where the launcher fetches a listed file from, relative to the base URL and beginning with
// "/": its manifest path, or in a release of objects the object named by its digest.
std::string addressOf(const release::Manifest& manifest, const std::string& path,
                      const std::string& digest) {
    return manifest.objects.empty() ? path : "/" + release::objectPath(manifest.objects, digest);
}

using Slist = platform::Owner<curl_slist, curl_slist_free_all>;

// A manifest and its exact bytes.
struct Fetched {
    release::Manifest manifest;
    std::string document;
};

// The manifest, fetched as the launcher fetches it, or through a signed request to the store.
// Nothing after printing why, when it cannot be had or the launcher refuses it.
std::optional<Fetched> fetchManifest(const CheckOptions& options, const S3Store* store) {
    std::string where;
    std::string document;
    if (store) {
        where = store->location().text() + "/version.json";
        S3Request request("GET", "version.json");
        request.timeLimit = net::manifestLimits.total;
        Traffic traffic;
        auto answer = perform(*store, std::move(request), {}, traffic);
        if (!answer) {
            std::cout << "cannot fetch " << where << ": " << answer.error().description << "\n";
            return std::nullopt;
        }
        if (!answer->ok()) {
            std::cout << where << " answered " << describeRefusal(answer->status, answer->body)
                      << "\n";
            return std::nullopt;
        }
        document = std::move(answer->body);
    } else {
        // Exactly what the launcher asks for: nothing trimmed, nothing added.
        where = options.url + "/version.json";
        auto answer = net::http::get(where, net::manifestLimits, {});
        if (!answer) {
            std::cout << "cannot fetch " << where << ": " << answer.error().description << "\n";
            return std::nullopt;
        }
        if (answer->status != 200) {
            std::cout << where << " answered HTTP " << answer->status << "\n";
            return std::nullopt;
        }
        document = answer->body.text();
    }
    auto manifest = release::parseManifest(std::string_view(document));
    if (!manifest) {
        std::cout << manifest.error().description << "\n"
                  << "the launcher refuses the manifest at " << where << "\n";
        return std::nullopt;
    }
    return Fetched{std::move(*manifest), std::move(document)};
}

} // namespace

int runCheck(const CheckOptions& options) {
    std::optional<S3Store> store;
    if (options.bucket) {
        disableCoreDumpsBeforeReadingKeys();
        auto credentials = credentialsFrom(platform::processEnvironment(), options.store.region);
        if (!credentials) {
            std::cerr << "vantorix-publish: " << credentials.error().description << "\n";
            return exitStatus(credentials.error());
        }
        std::string endpoint = options.store.endpoint.empty() ? defaultEndpoint(credentials->region)
                                                              : options.store.endpoint;
        store.emplace(std::move(endpoint), *options.bucket, std::move(*credentials));
    } else if (!net::http::parseUrl(options.url + "/version.json")) {
        std::cerr << "vantorix-publish: not a URL: " << options.url << "\n";
        return 2;
    }
    const auto fetched = fetchManifest(options, store ? &*store : nullptr);
    if (!fetched)
        return 1;
    const release::Manifest& manifest = fetched->manifest;
    // A bucket is read through signed requests; its signature is judged through its public
    // address, as launchers fetch it.
    const bool signatureHolds = store || reportSignature(options.url, fetched->document);

    const std::vector<std::pair<std::string, std::string>> files(manifest.files.begin(),
                                                                 manifest.files.end());
    // One fetch for each address: files that share a content share its object.
    struct Fetch {
        std::string address;
        std::string digest;
    };
    std::vector<Fetch> fetches;
    std::vector<std::size_t> fetchOf(files.size());
    {
        std::map<std::string, std::size_t> known;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [path, digest] = files[i];
            std::string address = addressOf(manifest, path, digest);
            const auto [at, added] = known.try_emplace(address, fetches.size());
            if (added)
                fetches.push_back({std::move(address), digest});
            fetchOf[i] = at->second;
        }
    }
    std::vector<Outcome> outcomes(fetches.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::uint64_t> bytes{0};
    const auto worker = [&] {
        const net::http::Easy easy = net::http::makeEasy();
        Slist headers;
        bool ready = static_cast<bool>(easy);
        if (easy) {
            net::http::applyCommonOptions(easy.get(), store ? store->url("") : options.url);
            if (store) {
                // Every GET has no body and the same signed headers; the library signs each.
                std::vector<std::string> lines;
                store->sign(easy.get(), emptyPayloadDigest, lines);
                for (const std::string& line : lines) {
                    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
                    ready = ready && grown;
                    if (grown) {
                        headers.release();
                        headers.reset(grown);
                    }
                }
                curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
            }
        }
        for (std::size_t i; (i = next.fetch_add(1)) < fetches.size();) {
            const auto& [address, digest] = fetches[i];
            // The address is appended to the base exactly as the launcher appends it.
            const std::string url =
                store ? store->url(std::string_view(address).substr(1)) : options.url + address;
            outcomes[i] = ready ? fetchAndCompare(easy.get(), url, digest, bytes)
                                : Outcome{Outcome::Kind::failed, "out of memory"};
            done.fetch_add(1, std::memory_order_relaxed);
        }
    };
    const ProgressDisplay progress(outputIsTerminal());
    Waiting waiting;
    if (progress.enabled())
        waiting.tick = [&] { progress.draw({bytes.load(), 0, done.load(), fetches.size(), 0}); };
    // As many transfers at once as the launcher makes.
    if (!fetches.empty())
        runWorkers(std::min(net::maxTransfers, fetches.size()), worker, waiting);
    progress.clear();

    std::map<Outcome::Kind, std::size_t> counts;
    // Each file is named by its path, and in a release of objects by the object it is read from
    // too, the one to put back.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Outcome& outcome = outcomes[fetchOf[i]];
        ++counts[outcome.kind];
        const char* label = outcome.kind == Outcome::Kind::missing   ? "missing"
                            : outcome.kind == Outcome::Kind::differs ? "differs"
                                                                     : "failed ";
        if (outcome.kind == Outcome::Kind::matches)
            continue;
        std::cout << label << " " << files[i].first;
        if (!manifest.objects.empty())
            std::cout << " (" << std::string_view(fetches[fetchOf[i]].address).substr(1) << ")";
        std::cout << ": " << outcome.detail << "\n";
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
