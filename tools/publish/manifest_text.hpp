// The manifest document as the publisher writes it.
#pragma once

#include "release/manifest.hpp"

#include <string>

namespace vantorix::publish {

// version.json for `manifest`: one JSON object with "files" then "version" (keys in byte
// order at every level), two-space indent, non-ASCII text kept as UTF-8, a final line end.
// The same manifest always gives the same bytes. `version` must be valid UTF-8.
std::string manifestText(const release::Manifest& manifest);

} // namespace vantorix::publish
