// The manifest document as the publisher writes it.
#pragma once

#include "release/manifest.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vantorix::publish {

// version.json for `manifest`: one JSON object with "files" then "version" (keys in byte
// order at every level), two-space indent, non-ASCII text kept as UTF-8, a final line end.
// The same manifest always gives the same bytes. `version` must be valid UTF-8. With
// `objects`, the folder the files are also stored in by digest, the document has an "objects"
// member between the two; launchers that know nothing of it ignore it.
std::string manifestText(const release::Manifest& manifest,
                         std::optional<std::string_view> objects = std::nullopt);

} // namespace vantorix::publish
