#include "platform/signal_connection.hpp"

namespace vantorix::platform {

// The weak reference tells whether the instance is still alive when the guard goes.
struct SignalConnection::Connection {
    GWeakRef instance;
    gulong handler;
};

void SignalConnection::Disconnect::operator()(Connection* connection) const noexcept {
    if (gpointer instance = g_weak_ref_get(&connection->instance)) {
        // The handler may already be gone, for instance disconnected by the instance's dispose.
        if (g_signal_handler_is_connected(instance, connection->handler))
            g_signal_handler_disconnect(instance, connection->handler);
        g_object_unref(instance);
    }
    g_weak_ref_clear(&connection->instance);
    delete connection;
}

SignalConnection::SignalConnection(gpointer instance, gulong handler) {
    if (instance == nullptr || handler == 0)
        return;
    connection_.reset(new Connection{{}, handler});
    g_weak_ref_init(&connection_->instance, instance);
}

bool SignalConnection::connected() const noexcept {
    if (!connection_)
        return false;
    gpointer instance = g_weak_ref_get(&connection_->instance);
    if (instance == nullptr)
        return false;
    const bool result = g_signal_handler_is_connected(instance, connection_->handler);
    g_object_unref(instance);
    return result;
}

SignalConnection connectSignal(gpointer instance, const char* signal, GCallback handler,
                               gpointer data, GConnectFlags flags) {
    return {instance, g_signal_connect_data(instance, signal, handler, data, nullptr, flags)};
}

} // namespace vantorix::platform
