// Owns one GObject signal connection and disconnects it when destroyed, so a handler whose data
// points at a C++ object never outlives that object. If the instance dies first, there is
// nothing left to disconnect and the guard does nothing.
#pragma once

#include <glib-object.h>
#include <memory>

namespace vantorix::platform {

class SignalConnection {
  public:
    SignalConnection() = default;
    // Adopts the connection `handler` on `instance`, as g_signal_connect() returned it.
    SignalConnection(gpointer instance, gulong handler);

    bool connected() const noexcept;
    void disconnect() noexcept { connection_.reset(); }

  private:
    struct Connection;
    struct Disconnect {
        void operator()(Connection* connection) const noexcept;
    };
    std::unique_ptr<Connection, Disconnect> connection_;
};

// g_signal_connect_data() whose connection is guarded. `handler` must not throw: wrap its body
// in callGuarded().
[[nodiscard]] SignalConnection connectSignal(gpointer instance, const char* signal,
                                             GCallback handler, gpointer data,
                                             GConnectFlags flags = GConnectFlags{});

} // namespace vantorix::platform
