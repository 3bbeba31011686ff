/*
 * Picks the files a run has to send by comparing digests with the published manifest, and turns
 * the pending list into JSON and back. What parsePending recovers reaches chooseUploads as
 * published.pending, where it overrides a matching digest.
 */
#include "publish/s3/upload_choice.hpp"

#include "publish/names.hpp"

#include <nlohmann/json.hpp>

namespace vantorix::publish {

std::vector<std::size_t> chooseUploads(const std::vector<std::string>& relatives,
                                       const std::vector<std::string>& digests,
                                       const Published& published) {
    // Positions index both vectors, so `digests` must be at least as long as `relatives`.
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < relatives.size(); ++i) {
        if (published.manifest) {
            const auto listed = published.manifest->files.find(manifestPath(relatives[i]));
            const bool same =
                listed != published.manifest->files.end() && listed->second == digests[i];
            // With "a" and "b" both listed under equal digests and only "b" pending, the result is
            // {1}.
            if (same && !published.pending.contains(relatives[i]))
                continue;
        }
        chosen.push_back(i);
    }
    return chosen;
}

std::string pendingText(const std::set<std::string>& relatives) {
    return nlohmann::json{{"files", relatives}}.dump(2) + "\n";
}

std::optional<std::set<std::string>> parsePending(std::string_view text) {
    // The `false` turns exceptions off: malformed text gives a discarded value, which fails the
    // object test below.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("files") || !document["files"].is_array())
        return std::nullopt;
    std::set<std::string> relatives;
    for (const nlohmann::json& entry : document["files"]) {
        // One bad entry rejects the whole list, since a shortened one would hide a file in doubt.
        if (!entry.is_string())
            return std::nullopt;
        relatives.insert(entry.get<std::string>());
    }
    return relatives;
}

} // namespace vantorix::publish
