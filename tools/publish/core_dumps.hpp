// Keeping the keys a publish holds out of core dumps.
#pragma once

#include "publish/error.hpp"

namespace vantorix::publish {

// From now until the process ends: no core file (the soft and the hard limit both 0, so that
// nothing run from here can raise it) and not dumpable at all, which also keeps a core handler
// that the system pipes dumps to from being given this process's memory, and other processes
// of the same user from reading it. An error (a file error: what this machine would write of
// the process on a crash) says which of the two failed, and why.
Result<void> disableCoreDumps();

// disableCoreDumps, before a publish or a check reads keys (a bucket's, or the signing key);
// should it fail, the run goes on with a warning on standard error.
void disableCoreDumpsBeforeReadingKeys();

} // namespace vantorix::publish
