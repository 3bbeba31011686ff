// vantorix-publish --prune: removes the objects that no recent release references.
#pragma once

#include "publish/options.hpp"

namespace vantorix::publish {

// Removes every object of the destination that neither the last `keep` releases of its history
// (at least two), nor the published version.json, nor its patch index references, then trims
// the history to those releases. Refuses, removing nothing, when there is no history, or when
// the history, version.json or the patch index cannot be read. Returns the exit status.
int runPrune(const PruneOptions& options);

} // namespace vantorix::publish
