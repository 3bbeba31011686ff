#include "publish/core_dumps.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace vantorix::publish {

std::expected<void, std::string> disableCoreDumps() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return std::unexpected(std::string("cannot turn core files off: ") + std::strerror(errno));
    // Also what keeps a core handler the system pipes dumps to, which ignores the limit, from
    // being handed this memory.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::unexpected(std::string("cannot turn core dumps off: ") + std::strerror(errno));
    return {};
}

void disableCoreDumpsBeforeReadingKeys() {
    if (const auto disabled = disableCoreDumps(); !disabled)
        std::cerr << "vantorix-publish: warning: " << disabled.error()
                  << "; a crash could leave the keys in a core dump\n";
}

} // namespace vantorix::publish
