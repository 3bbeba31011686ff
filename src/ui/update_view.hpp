// The screen laid over the web view while an update downloads: the application's icon, the title,
// a progress bar, a line of progress text and a button that skips the update. It knows nothing of
// updates: it shows the numbers it is given and reports a skip through onSkip. GTK thread only.
#pragma once

#include "platform/glib_ptr.hpp"
#include "platform/signal_connection.hpp"
#include "ui/tween.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace vantorix::ui {

class UpdateView {
  public:
    static constexpr GdkRGBA gold{1.0f, 0.824f, 0.478f, 1.0f};
    static constexpr GdkRGBA cyan{0.451f, 0.949f, 1.0f, 1.0f};

    // The window action that bindSkip() adds; the application binds Escape to it.
    static constexpr const char* skipAction = "win.skip";

    // Builds the whole screen, not yet placed. It shows the window's default icon
    // (gtk_window_set_default_icon_name), so the application sets that first.
    UpdateView();
    ~UpdateView();
    UpdateView(const UpdateView&) = delete;
    UpdateView& operator=(const UpdateView&) = delete;

    // The screen's top widget, for gtk_overlay_add_overlay(). It takes the whole overlay and keeps
    // its column centred at any size.
    GtkWidget* widget() const noexcept { return root_.get(); }

    // Sets the text to "`done` of `of` files · …" and moves the bar's fill to `filled` (0 to 1)
    // of its width: over 0.2 s from where it is, once the screen has been painted; at once
    // before that. Once the screen is being dismissed, the fill stays where it is.
    void show(long long done, long long of, double filled);
    // The same, with the fill at done/of.
    void show(long long done, long long of);
    // Says that the installed files are being checked, with the bar empty, until show() gives
    // the count.
    void showChecking();
    // Says that `done` of `of` installed files are checked, with the fill at done/of.
    void showVerifying(long long done, long long of);

    // Called each time the skip button is activated, by a click or through the skip action.
    std::function<void()> onSkip = [] {};

    // Adds the action "skip" to `window` and points the button at it, so that a click and the
    // window's Escape accelerator reach onSkip alike. The action leaves the window when the screen
    // is removed or destroyed: from then on Escape goes to the page again.
    void bindSkip(GtkApplicationWindow* window);

    // Lets the bar's fill finish its motion, so that the last width shown is drawn in full, then
    // fades the screen out over 0.35 s, removes it from its overlay and calls `removed`. A screen
    // that was never painted goes at once. Only the first call has an effect.
    void dismiss(std::function<void()> removed = {});

  private:
    static constexpr double barWidth = 360;

    // CSS font declarations for `size` px at `weight` (CSS scale), in `family` when there is one.
    static std::string rounded(const std::optional<std::string>& family, double size, int weight);
    static std::string css(const std::optional<std::string>& family);

    void skipped();
    void moveFill(double target);
    void setFillWidth(double width);
    bool stepFill(gint64 now);
    void startFade();
    bool stepFade(gint64 now);
    void finishDismiss();
    void removeFromParent();
    void unbindSkip();
    void watchFirstPaint();

    static void onClicked(GtkButton*, gpointer self);
    static void onSkipAction(GSimpleAction*, GVariant*, gpointer self);
    static void onMap(GtkWidget*, gpointer self);
    static void onAfterPaint(GdkFrameClock*, gpointer self);
    static gboolean onFillTick(GtkWidget*, GdkFrameClock* clock, gpointer self);
    static gboolean onFadeTick(GtkWidget*, GdkFrameClock* clock, gpointer self);

    platform::GObjectPtr<GtkCssProvider> style_;
    platform::GObjectPtr<GtkWidget> root_;
    // Owned by root_'s widget tree.
    GtkWidget* detail_ = nullptr;
    GtkWidget* fill_ = nullptr;
    GtkWidget* button_ = nullptr;

    double fillWidth_ = 0; // as drawn now
    std::optional<Tween> fillMotion_;
    guint fillTick_ = 0;

    bool painted_ = false;
    bool dismissing_ = false;
    std::optional<Tween> fade_;
    guint fadeTick_ = 0;
    std::function<void()> removed_;

    platform::GObjectPtr<GSimpleAction> skip_;
    platform::GWeakPtr<GtkApplicationWindow> window_;

    platform::SignalConnection clicked_;
    platform::SignalConnection activated_;
    platform::SignalConnection mapped_;
    platform::SignalConnection afterPaint_;
};

} // namespace vantorix::ui
