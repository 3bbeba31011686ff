/*
 * Chooses the candidate ports for the game's server and keeps the fallback port in the settings
 * file. rememberPort writes the value that rememberedPort reads at a later launch, and portsToTry
 * places it after the preferred port. No port is opened here: portLine only words an outcome that
 * its caller passes in.
 */
#include "app/server_port.hpp"

#include "platform/log.hpp"
#include "platform/settings.hpp"

namespace vantorix::app {

namespace {

constexpr const char* kGroup = "Defaults";
constexpr const char* kKey = "FallbackPort";

std::string why(const server::LocalServer::Refusal& refusal) {
    return "port " + std::to_string(refusal.port) + " cannot be had (" + refusal.error.message() +
           ")";
}

} // namespace

std::optional<std::uint16_t> rememberedPort(const std::filesystem::path& settings) {
    const auto file = platform::Settings::load(settings);
    const auto port = file ? file->integer(kGroup, kKey) : std::nullopt;
    // Checked before the cast, which would otherwise turn 70000 into 4464. A file that fails to
    // load ends here too.
    if (!port || *port <= 0 || *port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::vector<std::uint16_t> portsToTry(std::optional<std::uint16_t> remembered) {
    std::vector<std::uint16_t> ports{preferredPort};
    // Skips a duplicate, so that no port is tried twice.
    if (remembered && *remembered != preferredPort)
        ports.push_back(*remembered);
    return ports;
}

std::optional<std::string> portLine(std::uint16_t port,
                                    const std::vector<server::LocalServer::Refusal>& refused,
                                    std::optional<std::uint16_t> remembered) {
    if (port == preferredPort)
        return std::nullopt;
    std::string line = "[server] serving on port " + std::to_string(port) + ": ";
    // Reads like "port 50000: port 47319 cannot be had (address in use); it is the port of the
    // last launch".
    for (const auto& refusal : refused)
        line += why(refusal) + "; ";
    if (remembered && port == *remembered)
        line += "it is the port of the last launch";
    else
        line += "it is a free port from the system, kept for the next launch";
    return line;
}

void rememberPort(const std::filesystem::path& settings, std::uint16_t port) {
    auto file = platform::Settings::load(settings);
    if (!file) {
        platform::log("[settings] the fallback port was not saved, the file is kept as it is: " +
                      file.error().description);
        return;
    }
    file->setInteger(kGroup, kKey, port);
    if (const auto saved = file->save(); !saved)
        platform::log("[settings] the fallback port was not saved: " + saved.error().description);
}

} // namespace vantorix::app
