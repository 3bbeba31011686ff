#include "publish/manifest_text.hpp"

#include <nlohmann/json.hpp>

namespace vantorix::publish {

std::string manifestText(const release::Manifest& manifest) {
    // nlohmann::json keeps object members in a std::map, so the member order, and with the
    // fixed indent the whole text, depends on the contents alone.
    const nlohmann::json document = {{"version", manifest.version}, {"files", manifest.files}};
    return document.dump(2) + "\n";
}

} // namespace vantorix::publish
