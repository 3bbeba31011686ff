// The --check command: verifies a deployed update server the way a launcher would read it.
#pragma once

#include "publish/options.hpp"

namespace vantorix::publish {

// Fetches the manifest and every file it lists, from where the launcher fetches it: under its
// path, or under its digest when the manifest names an "objects" folder. Lists each file that
// is missing or differs, one line each on standard output (with the object's path too, for a
// release of objects), then a summary line. Returns 0 when everything matches, 1 when anything
// is wrong (the manifest included), 2 for a URL that does not parse.
int runCheck(const CheckOptions& options);

} // namespace vantorix::publish
