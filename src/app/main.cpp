// The launcher's entry point: one application object and one delegate for the whole run.
#include "app/app_delegate.hpp"
#include "app/command_line.hpp"
#include "app/web_view.hpp"
#include "platform/callback_guard.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/identity.hpp"
#include "server/descriptor_limit.hpp"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    using vantorix::app::AppDelegate;
    using vantorix::platform::callGuarded;

    if (const auto status = vantorix::app::handleCommandLine(argc, argv, std::cout, std::cerr))
        return *status;

    // The game server needs both: a web view that drops a connection in the middle of a file
    // must not end the launcher, and idle connections from another local process must not use
    // up the few descriptors of the usual soft limit.
    std::signal(SIGPIPE, SIG_IGN);
    vantorix::server::raiseDescriptorLimit();
    vantorix::app::prepareWebEngine();

    // With a session bus a second launch only brings the first one's window forward.
    auto app = vantorix::platform::GObjectPtr<GtkApplication>::take(
        gtk_application_new(vantorix::identity::applicationId, G_APPLICATION_DEFAULT_FLAGS));
    auto delegate = std::make_shared<AppDelegate>();

    g_signal_connect(app.get(), "startup", G_CALLBACK(+[](GtkApplication* a, gpointer d) {
                         callGuarded("startup", [&] { static_cast<AppDelegate*>(d)->startup(a); });
                     }),
                     delegate.get());
    g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GtkApplication* a, gpointer d) {
                         callGuarded("activate", [&] {
                             auto* self = static_cast<AppDelegate*>(d);
                             if (self->window)
                                 self->present();
                             else
                                 self->didFinishLaunching(a);
                         });
                     }),
                     delegate.get());

    // The options were handled above; GApplication sees none.
    const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);

    // Releasing the window, the web view and its storage session lets the page's saves reach
    // the disk; the server stops with the delegate.
    const bool updating = delegate->updating();
    delegate.reset();
    app.reset();

    // Quitting never waits for an update still in flight (the next launch repairs its
    // folders), and its threads must not meet the process's exit handlers.
    if (updating) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
