// Helpers for the tests that run a LocalServer. Linking them also ignores SIGPIPE for the whole
// test program, which LocalServer requires.
#pragma once

#include "server/local_server.hpp"
#include "temp_folder.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vantorix::test {

// Starts `server` and waits (with a deadline) for its port; 0 when it never became ready.
std::uint16_t startAndWait(const std::shared_ptr<server::LocalServer>& server,
                           std::uint16_t port);

// The exact bytes the server must send for a body.
std::string response(std::string_view status, std::string_view type, std::string_view body);

} // namespace vantorix::test
