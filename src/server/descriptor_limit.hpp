// The descriptor limit of a process that runs a LocalServer.
#pragma once

namespace vantorix::server {

// Raises the soft limit on open descriptors to the hard limit. Each connection holds a
// descriptor, and the usual soft limit of 1,024 is too few to outlast idle connections that
// another local process opens. Failure leaves the limit as it was.
void raiseDescriptorLimit();

} // namespace vantorix::server
