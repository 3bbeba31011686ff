#include "publish/core_dumps.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace vantorix::publish {

Result<void> disableCoreDumps() {
    const auto failure = [](std::string_view what) {
        const int error = errno;
        return std::unexpected(Error{Error::Kind::file, "cannot turn " + std::string(what) +
                                                            " off: " + std::strerror(error)});
    };
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return failure("core files");
    // Also what keeps a core handler the system pipes dumps to, which ignores the limit, from
    // being handed this memory.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return failure("core dumps");
    return {};
}

void disableCoreDumpsBeforeReadingKeys() {
    if (const auto disabled = disableCoreDumps(); !disabled)
        std::cerr << "vantorix-publish: warning: " << disabled.error().description
                  << "; a crash could leave the keys in a core dump\n";
}

} // namespace vantorix::publish
