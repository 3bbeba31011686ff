#include "publish/manifest_text.hpp"

#include <nlohmann/json.hpp>

namespace vantorix::publish {

std::string manifestText(const release::Manifest& manifest,
                         std::optional<std::string_view> objects) {
    // nlohmann::json keeps object members in a std::map, so the member order, and with the
    // fixed indent the whole text, depends on the contents alone.
    nlohmann::json document = {{"version", manifest.version}, {"files", manifest.files}};
    if (objects)
        document["objects"] = std::string(*objects);
    return document.dump(2) + "\n";
}

} // namespace vantorix::publish
