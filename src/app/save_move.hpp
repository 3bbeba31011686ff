// Moves the page's saves from the origins that launchers before this one gave it to the one it
// has now. They served the game at http://127.0.0.1:PORT, so its saves (localStorage, IndexedDB,
// the origin-private file system) belong to the port of the time: 47319, or the fallback port
// kept in the settings. WebKit has no way to copy site data between origins, so a page of the
// launcher's own does it, in JavaScript: on each old origin it reads everything, on the new one
// it writes it back. A value the new origin already has is kept. Once it has worked, the
// settings record it ([Saves] Moved=true) and it never runs again.
#pragma once

#include "platform/signal_connection.hpp"

#include <webkit/webkit.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantorix::app {

class SaveMove : public std::enable_shared_from_this<SaveMove> {
  public:
    // Whether the move has been made, as the settings file says.
    static bool done(const std::filesystem::path& settings);
    // Records that it has; false when the file could not be written. Disk work: not on the
    // GTK thread.
    static bool record(const std::filesystem::path& settings);

    // The old origins to read, in order: 47319's first, then the fallback port's.
    static std::vector<std::string> oldOrigins(const std::filesystem::path& settings);

    // Starts the move in `web`, which must outlive it and show nothing else meanwhile; every
    // plain-http request of it goes to the game server on `port` until the move ends. `then`
    // hears, once, whether every origin was read and written, and a line for the log; by then
    // the requests go as routeThroughServer(web, port, false) sends them.
    static std::shared_ptr<SaveMove> start(WebKitWebView* web, std::uint16_t port,
                                           std::vector<std::string> from, std::string to,
                                           std::function<void(bool moved, std::string line)> then);

    // Whether `then` has been called.
    bool ended() const { return ended_; }

  private:
    SaveMove(WebKitWebView* web, std::uint16_t port, std::vector<std::string> from, std::string to,
             std::function<void(bool, std::string)> then);
    void open(const std::string& origin);
    void loaded(WebKitLoadEvent event);
    // Reads or writes the page on show, which is the origin's.
    void proceed();
    void exported(std::string text);
    void imported(std::string summary);
    void fail(const std::string& why);
    void finish(bool moved, std::string line);

    WebKitWebView* web_;
    std::uint16_t port_;
    std::vector<std::string> from_;
    std::string to_;
    std::function<void(bool, std::string)> then_;
    std::size_t reading_ = 0;          // index into from_ while reading
    bool writing_ = false;             // on the new origin
    std::vector<std::string> exports_; // one text per old origin that held anything
    std::size_t written_ = 0;
    std::string summary_;
    bool finishing_ = false; // no more pages of the move; the game's way back is being set
    bool ended_ = false;
    bool committed_ = false; // the page of the origin at hand has been committed
    platform::SignalConnection loadChanged_;
    platform::SignalConnection loadFailed_;
};

} // namespace vantorix::app
