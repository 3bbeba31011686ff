// Keeping the keys a publish holds out of core dumps.
#pragma once

#include <expected>
#include <string>

namespace vantorix::publish {

// From now until the process ends: no core file (the soft and the hard limit both 0, so that
// nothing run from here can raise it) and not dumpable at all, which also keeps a core handler
// that the system pipes dumps to from being given this process's memory, and other processes
// of the same user from reading it. An error says which of the two failed, and why.
std::expected<void, std::string> disableCoreDumps();

// disableCoreDumps, before a publish or a check reads keys (a bucket's, or the signing key);
// should it fail, the run goes on with a warning on standard error.
void disableCoreDumpsBeforeReadingKeys();

} // namespace vantorix::publish
