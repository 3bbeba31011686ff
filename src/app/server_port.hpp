// Which port the game's server listens on. Saves belong to the page's origin, and the origin
// includes the port, so the launcher keeps to one port from launch to launch: the preferred one
// (a build option), else the fallback port that it used last time, kept in the settings file.
// Only when both are taken does it take a free port from the system, and remembers that one.
#pragma once

#include "platform/identity.hpp"
#include "server/local_server.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::app {

inline constexpr std::uint16_t preferredPort = identity::preferredPort;

// The fallback port kept in `settings`; nothing when there is none or it is not a port.
std::optional<std::uint16_t> rememberedPort(const std::filesystem::path& settings);

// The ports to try, in order: the preferred one, then the remembered one when it differs.
std::vector<std::uint16_t> portsToTry(std::optional<std::uint16_t> remembered);

// The log line for a launch that serves on `port`, not the preferred one; nothing when it is the
// preferred one.
std::optional<std::string> portLine(std::uint16_t port,
                                    const std::vector<server::LocalServer::Refusal>& refused,
                                    std::optional<std::uint16_t> remembered);

// Keeps `port` as the fallback for the next launch, beside every other setting in the file. A
// file that exists but does not parse is left as it is, and one line is logged.
void rememberPort(const std::filesystem::path& settings, std::uint16_t port);

} // namespace vantorix::app
