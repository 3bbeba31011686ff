// Shows the update screen over a stand-in for the web view, in a 1280 × 720 window: for looking
// at the screen under Xvfb, and for the screen test.
//
//   update_view_demo [--done N] [--of M] [--hold]
//
// Starts at N of M files (2 of 5). Unless --hold is given, one more file is done every 1.5 s and,
// a second after the last, the screen fades out. Escape or the button skips: the screen fades
// out at once. Prints "skip" for each skip and "removed" once the screen is gone.
#include "platform/identity.hpp"
#include "ui/update_view.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using vantorix::platform::GObjectPtr;
using vantorix::ui::UpdateView;

struct Demo {
    long long done = 2;
    long long of = 5;
    bool hold = false;
    GObjectPtr<GtkCssProvider> style;
    std::unique_ptr<UpdateView> view;
};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void dismiss(Demo& demo) {
    demo.view->dismiss([] { say("removed"); });
}

gboolean advance(gpointer data) {
    auto& demo = *static_cast<Demo*>(data);
    if (demo.done >= demo.of) {
        dismiss(demo);
        return G_SOURCE_REMOVE;
    }
    demo.view->show(++demo.done, demo.of);
    if (demo.done >= demo.of) {
        g_timeout_add(1000, advance, data);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void activate(GtkApplication* app, gpointer data) {
    auto& demo = *static_cast<Demo*>(data);

    // Laid out like an installed prefix: bin/ beside share/icons.
    const auto share = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                       "share" / "icons";
    GdkDisplay* display = gdk_display_get_default();
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), share.c_str());
    gtk_window_set_default_icon_name(vantorix::identity::iconName);

    demo.style = GObjectPtr<GtkCssProvider>::take(gtk_css_provider_new());
    gtk_css_provider_load_from_data(demo.style.get(),
                                    "window.demo { background-color: rgb(5, 5, 13); }\n"
                                    ".page { background-color: rgb(32, 64, 56); }\n"
                                    ".page label { color: white; font-size: 40px; }\n",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(demo.style.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    GtkWidget* window = gtk_application_window_new(app);
    gtk_widget_add_css_class(window, "demo");
    gtk_window_set_title(GTK_WINDOW(window), "VANTORIX");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);

    // The web view's place, with a page of its own so the screen's removal shows.
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(page, "page");
    GtkWidget* label = gtk_label_new("game page");
    gtk_widget_set_vexpand(label, TRUE);
    gtk_box_append(GTK_BOX(page), label);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), page);
    gtk_window_set_child(GTK_WINDOW(window), overlay);

    demo.view = std::make_unique<UpdateView>();
    demo.view->onSkip = [&demo] {
        say("skip");
        dismiss(demo);
    };
    demo.view->show(demo.done, demo.of);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), demo.view->widget());
    demo.view->bindSkip(GTK_APPLICATION_WINDOW(window));
    const char* escape[] = {"Escape", nullptr};
    gtk_application_set_accels_for_action(app, UpdateView::skipAction, escape);

    gtk_window_present(GTK_WINDOW(window));
    if (!demo.hold)
        g_timeout_add(1500, advance, &demo);
}

} // namespace

int main(int argc, char** argv) {
    Demo demo;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--done") == 0 && i + 1 < argc)
            demo.done = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--of") == 0 && i + 1 < argc)
            demo.of = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--hold") == 0)
            demo.hold = true;
        else {
            std::fprintf(stderr, "usage: %s [--done N] [--of M] [--hold]\n", argv[0]);
            return 2;
        }
    }

    auto app = GObjectPtr<GtkApplication>::take(
        gtk_application_new("org.vantorix.UpdateViewDemo", G_APPLICATION_NON_UNIQUE));
    g_signal_connect(app.get(), "activate", G_CALLBACK(activate), &demo);
    int status = g_application_run(G_APPLICATION(app.get()), 1, argv);
    demo.view.reset();
    return status;
}
