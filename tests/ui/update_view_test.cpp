// UpdateView's ownership in a GTK process of its own, on its own Xvfb: what it leaves behind when
// it goes.
#include "platform/glib_ptr.hpp"
#include "ui/update_view.hpp"
#include "x_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace vantorix::ui {
namespace {

using platform::GObjectPtr;
using platform::GWeakPtr;

// The server and the application serve the whole suite, while each test gets a new window whose
// overlay holds one label. A child count of 1 therefore means that no screen is left in it.
class UpdateViewTest : public testing::Test {
  protected:
    // GTK opens one display per process, so the server stays for the whole suite.
    static void SetUpTestSuite() {
        server_ = new test::Xvfb();
        // This must come before gtk_init_check, which opens the display that DISPLAY names.
        setenv("DISPLAY", server_->display().c_str(), 1);
        ASSERT_TRUE(gtk_init_check());
        app_ = GTK_APPLICATION(
            g_object_ref_sink(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE)));
        // Registering runs the application's startup, and GTK wants that done before windows are
        // added to it.
        ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    }

    static void TearDownTestSuite() {
        g_clear_object(&app_);
        // Close the connection before the server goes, or GTK would exit on the broken link.
        if (GdkDisplay* display = gdk_display_get_default())
            gdk_display_close(display);
        delete std::exchange(server_, nullptr);
    }

    void SetUp() override {
        window_ = GTK_APPLICATION_WINDOW(gtk_application_window_new(app_));
        overlay_ = gtk_overlay_new();
        gtk_overlay_set_child(GTK_OVERLAY(overlay_), gtk_label_new("page"));
        gtk_window_set_child(GTK_WINDOW(window_), overlay_);
    }
    // GTK holds a reference of its own to a toplevel window, so the window lives until it is
    // destroyed explicitly.
    void TearDown() override { gtk_window_destroy(GTK_WINDOW(window_)); }

    // Counts the overlay's main child and its added overlays alike: 1 is the label alone, 2 the
    // label and a screen.
    int overlayChildren() const {
        int n = 0;
        for (GtkWidget* c = gtk_widget_get_first_child(overlay_); c;
             c = gtk_widget_get_next_sibling(c))
            ++n;
        return n;
    }
    bool windowHasSkip() const {
        return g_action_group_has_action(G_ACTION_GROUP(window_), "skip");
    }

    static inline test::Xvfb* server_ = nullptr;
    static inline GtkApplication* app_ = nullptr;
    GtkApplicationWindow* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
};

TEST_F(UpdateViewTest, DestroyedWhileShownItLeavesTheOverlayAndTheWindowAndIsFreed) {
    auto view = std::make_unique<UpdateView>();
    int skips = 0;
    view->onSkip = [&] { ++skips; };
    view->show(0, 3);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view->widget());
    view->bindSkip(window_);
    ASSERT_EQ(overlayChildren(), 2);
    ASSERT_TRUE(windowHasSkip());

    // Activation calls the handler synchronously, so the count can be checked without running a
    // main loop.
    g_action_group_activate_action(G_ACTION_GROUP(window_), "skip", nullptr);
    EXPECT_EQ(skips, 1);

    // Taken while the view can still be asked for its widget. A weak pointer keeps nothing alive,
    // so it shows whether the reset freed the widget.
    GWeakPtr<GtkWidget> screen(view->widget());
    view.reset();
    EXPECT_EQ(overlayChildren(), 1);
    EXPECT_FALSE(windowHasSkip());
    EXPECT_FALSE(screen.lock()) << "the screen's widgets must be freed with it";
}

// No main loop runs here, so nothing is painted, and the callback has to come from within dismiss
// itself.
TEST_F(UpdateViewTest, DismissedBeforeItWasEverPaintedItGoesAtOnce) {
    UpdateView view;
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), view.widget());
    view.bindSkip(window_);
    int removed = 0;
    view.dismiss([&] { ++removed; });
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(overlayChildren(), 1);
    EXPECT_FALSE(windowHasSkip());
    view.dismiss([&] { ++removed; });
    EXPECT_EQ(removed, 1) << "only the first dismissal counts";
}

// Both screens bind the same action name on one window, so removing it by name alone would take
// away the newer screen's action.
TEST_F(UpdateViewTest, AnOlderScreenLeavesANewerOnesSkipActionAlone) {
    auto older = std::make_unique<UpdateView>();
    older->bindSkip(window_);
    UpdateView newer;
    int skips = 0;
    newer.onSkip = [&] { ++skips; };
    newer.bindSkip(window_);
    older.reset();
    ASSERT_TRUE(windowHasSkip());
    g_action_group_activate_action(G_ACTION_GROUP(window_), "skip", nullptr);
    EXPECT_EQ(skips, 1);
}

TEST_F(UpdateViewTest, WithoutOnSkipASkipDoesNothing) {
    UpdateView view;
    view.onSkip = nullptr;
    view.bindSkip(window_);
    // Calling an empty onSkip would throw; the callback guard would swallow that with a warning,
    // so the warnings are what shows the fault.
    int warnings = 0;
    const GLogFunc previous = g_log_set_default_handler(
        +[](const gchar*, GLogLevelFlags level, const gchar*, gpointer count) {
            // The level is a set of bits that can carry further flags, hence the mask instead of a
            // comparison.
            if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
                ++*static_cast<int*>(count);
        },
        &warnings);
    g_action_group_activate_action(G_ACTION_GROUP(window_), "skip", nullptr);
    // The handler holds the address of the local count, so it must be gone before the test
    // returns.
    g_log_set_default_handler(previous, nullptr);
    EXPECT_EQ(warnings, 0);
    EXPECT_TRUE(windowHasSkip()) << "a skip without a handler leaves the screen as it was";
}

} // namespace
} // namespace vantorix::ui
