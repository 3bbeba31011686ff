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
std::uint16_t startAndWait(const std::shared_ptr<server::LocalServer>& server, std::uint16_t port);

// The exact bytes the server must send for a body. `fields` are whole header lines (each
// ending in CR LF) that go right after Content-Length.
std::string response(std::string_view status, std::string_view type, std::string_view body,
                     std::string_view fields = {});

// A whole file, as every 200 answer sends one.
std::string fileResponse(std::string_view type, std::string_view body);

// The response with the cross-origin isolation fields, as a server with them on sends it.
std::string isolated(std::string_view response);

// The header of a response alone: what HEAD gets.
std::string headerOnly(std::string_view response);

} // namespace vantorix::test
