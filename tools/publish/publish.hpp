// The publish command: the game folder in, the update server's files out.
#pragma once

#include "publish/options.hpp"

namespace vantorix::publish {

// Runs one publish and returns the process's exit status: 0 done, 1 a file could not be read
// or written, 2 a bad argument or a refused file, 130 interrupted. Messages go to standard
// error, the closing summary to standard output.
int runPublish(const PublishOptions& options);

} // namespace vantorix::publish
