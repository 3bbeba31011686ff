#include "ui/update_view.hpp"

#include "platform/callback_guard.hpp"
#include "platform/identity.hpp"
#include "platform/owner.hpp"
#include "ui/progress.hpp"
#include "ui/rounded_font.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace vantorix::ui {
namespace {

using platform::callGuarded;
using platform::connectSignal;
using platform::GObjectPtr;

constexpr int trackHeight = 10;
constexpr gint64 fillDurationUs = 200'000;
constexpr gint64 fadeDurationUs = 350'000;
// A busy machine may draw only a few frames in 0.35 s; the fade then takes longer, so that it is
// still seen rather than skipped from the screen straight to the page.
constexpr int fadeLeastFrames = 8;

// The family of the desktop's interface font, whose rounded cut is the first choice.
std::string systemFamily() {
    gchar* raw = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &raw, nullptr);
    const platform::GCharPtr name(raw);
    if (!name)
        return {};
    const platform::Owner<PangoFontDescription, pango_font_description_free> font(
        pango_font_description_from_string(name.get()));
    const char* family = pango_font_description_get_family(font.get());
    return family ? family : "";
}

// The skip button's outline: cyan at alpha 0.6, 1.5 px wide, radius 15, inside the button's box.
void drawOutline(GtkDrawingArea*, cairo_t* cr, int width, int height, gpointer) {
    constexpr double line = 1.5, radius = 15;
    const double half = line / 2;
    const double r = std::min({radius, width / 2.0, height / 2.0}) - half;
    const double left = half, top = half, right = width - half, bottom = height - half;
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - r, top + r, r, -G_PI / 2, 0);
    cairo_arc(cr, right - r, bottom - r, r, 0, G_PI / 2);
    cairo_arc(cr, left + r, bottom - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, left + r, top + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    const GdkRGBA& cyan = UpdateView::cyan;
    cairo_set_source_rgba(cr, cyan.red, cyan.green, cyan.blue, 0.6);
    cairo_set_line_width(cr, line);
    cairo_stroke(cr);
}

GtkWidget* centred(GtkWidget* widget, const char* cssClass) {
    gtk_widget_set_halign(widget, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(widget, cssClass);
    return widget;
}

} // namespace

UpdateView::UpdateView() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        g_error("the update screen needs an open display");

    const auto families = installedFamilies();
    style_ = GObjectPtr<GtkCssProvider>::take(gtk_css_provider_new());
    const std::string sheet = css(pickRoundedFamily(families, systemFamily()));
    gtk_css_provider_load_from_data(style_.get(), sheet.c_str(), -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(style_.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    root_ = GObjectPtr<GtkWidget>::sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_widget_add_css_class(root_.get(), "vantorix-update");

    // The column takes its natural size and sits in the middle of whatever room the root has.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_hexpand(column, TRUE);
    gtk_widget_set_vexpand(column, TRUE);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);

    const char* iconName = gtk_window_get_default_icon_name();
    GtkWidget* icon =
        centred(gtk_image_new_from_icon_name(iconName ? iconName : "application-x-executable"),
                "update-icon");
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 96);
    gtk_widget_set_size_request(icon, 96, 96);

    GtkWidget* title =
        centred(gtk_label_new(("Updating " + identity::title()).c_str()), "update-title");

    GtkWidget* track = centred(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), "update-track");
    gtk_widget_set_size_request(track, static_cast<int>(barWidth), trackHeight);
    fill_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(fill_, "update-fill");
    gtk_widget_set_halign(fill_, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(track), fill_);
    setFillWidth(0);

    detail_ = centred(gtk_label_new(""), "update-detail");

    button_ = centred(gtk_button_new(), "update-skip");
    gtk_widget_set_size_request(button_, 210, 30);
    GtkWidget* face = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(face), gtk_label_new("Skip, play this version"));
    GtkWidget* outline = gtk_drawing_area_new();
    gtk_widget_set_can_target(outline, FALSE);
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(outline), drawOutline, nullptr, nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(face), outline);
    gtk_button_set_child(GTK_BUTTON(button_), face);
    // With a child of its own making the button has no label to lend assistive technology.
    gtk_accessible_update_property(GTK_ACCESSIBLE(button_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   "Skip, play this version", -1);
    gtk_widget_set_margin_top(button_, 26 - 16); // 26 after the text, 16 everywhere else
    // A click must leave the keyboard with the page underneath.
    gtk_widget_set_focus_on_click(button_, FALSE);

    for (GtkWidget* child : {icon, title, track, detail_, button_})
        gtk_box_append(GTK_BOX(column), child);
    gtk_box_append(GTK_BOX(root_.get()), column);

    clicked_ = connectSignal(button_, "clicked", G_CALLBACK(onClicked), this);
    mapped_ = connectSignal(root_.get(), "map", G_CALLBACK(onMap), this);
}

UpdateView::~UpdateView() {
    if (fillTick_ != 0)
        gtk_widget_remove_tick_callback(root_.get(), fillTick_);
    if (fadeTick_ != 0)
        gtk_widget_remove_tick_callback(root_.get(), fadeTick_);
    unbindSkip();
    // Without its owner nothing could update or remove the screen any more.
    removeFromParent();
    if (GdkDisplay* display = gdk_display_get_default())
        gtk_style_context_remove_provider_for_display(display, GTK_STYLE_PROVIDER(style_.get()));
}

void UpdateView::show(long long done, long long of, double filled) {
    gtk_label_set_text(GTK_LABEL(detail_), progressText(done, of).c_str());
    // The last width shown is the one the screen leaves with.
    if (!dismissing_)
        moveFill(std::clamp(filled, 0.0, 1.0) * barWidth);
}

void UpdateView::show(long long done, long long of) {
    show(done, of, fillWidthFor(done, of, 1.0));
}

void UpdateView::showChecking() {
    gtk_label_set_text(GTK_LABEL(detail_), checkingText().c_str());
    moveFill(0);
}

void UpdateView::showVerifying(long long done, long long of) {
    gtk_label_set_text(GTK_LABEL(detail_), verifyingText(done, of).c_str());
    if (!dismissing_)
        moveFill(fillWidthFor(done, of, barWidth));
}

void UpdateView::moveFill(double target) {
    // Nothing on screen to move from yet: a motion started now would run its course before the
    // first frame, or animate from a state nobody saw.
    if (!painted_ || !gtk_widget_get_mapped(root_.get())) {
        if (fillTick_ != 0)
            gtk_widget_remove_tick_callback(root_.get(), std::exchange(fillTick_, 0));
        fillMotion_.reset();
        setFillWidth(target);
        return;
    }
    // Byte counts move the target many times a second; each motion sets off at full pace from
    // where the last one had got to, so the fill keeps up instead of stalling at every report.
    const bool moving = fillMotion_.has_value();
    fillMotion_.emplace(fillWidth_, target, fillDurationUs, Tween::Easing::out);
    // Taking over from a motion under way: the next frame already moves, instead of first
    // showing where the last one had got to again.
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(root_.get()); moving && clock)
        fillMotion_->startAt(gdk_frame_clock_get_frame_time(clock));
    if (fillTick_ == 0)
        fillTick_ = gtk_widget_add_tick_callback(root_.get(), onFillTick, this, nullptr);
}

void UpdateView::setFillWidth(double width) {
    fillWidth_ = width;
    // A widget cannot be narrower than nothing; done never exceeds the total, so no upper clamp.
    const int pixels = static_cast<int>(std::lround(std::max(width, 0.0)));
    gtk_widget_set_size_request(fill_, pixels, trackHeight);
    // An empty fill would still cast its glow as a faint dot.
    gtk_widget_set_visible(fill_, pixels > 0);
}

bool UpdateView::stepFill(gint64 now) {
    if (!fillMotion_)
        return false;
    setFillWidth(fillMotion_->at(now));
    if (!fillMotion_->finished())
        return true;
    setFillWidth(fillMotion_->target());
    fillMotion_.reset();
    // This frame draws the fill's last width in full; the fade starts on the next one.
    if (dismissing_ && !fade_)
        startFade();
    return false;
}

void UpdateView::dismiss(std::function<void()> removed) {
    if (dismissing_)
        return;
    dismissing_ = true;
    removed_ = std::move(removed);
    if (!painted_ || !gtk_widget_get_mapped(root_.get())) {
        finishDismiss();
        return;
    }
    if (!fillMotion_)
        startFade();
}

void UpdateView::startFade() {
    fade_.emplace(gtk_widget_get_opacity(root_.get()), 0.0, fadeDurationUs, Tween::Easing::inOut,
                  fadeLeastFrames);
    fadeTick_ = gtk_widget_add_tick_callback(root_.get(), onFadeTick, this, nullptr);
}

bool UpdateView::stepFade(gint64 now) {
    gtk_widget_set_opacity(root_.get(), fade_->at(now));
    return !fade_->finished();
}

void UpdateView::finishDismiss() {
    if (fillTick_ != 0)
        gtk_widget_remove_tick_callback(root_.get(), std::exchange(fillTick_, 0));
    removeFromParent();
    unbindSkip();
    // Last, and touching nothing afterwards: the callback may well destroy this view.
    if (auto removed = std::exchange(removed_, {}))
        removed();
}

void UpdateView::removeFromParent() {
    GtkWidget* parent = gtk_widget_get_parent(root_.get());
    if (parent == nullptr)
        return;
    if (GTK_IS_OVERLAY(parent))
        gtk_overlay_remove_overlay(GTK_OVERLAY(parent), root_.get());
    else
        gtk_widget_unparent(root_.get());
}

void UpdateView::bindSkip(GtkApplicationWindow* window) {
    unbindSkip();
    skip_ = GObjectPtr<GSimpleAction>::take(g_simple_action_new("skip", nullptr));
    activated_ = connectSignal(skip_.get(), "activate", G_CALLBACK(onSkipAction), this);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(skip_.get()));
    window_.reset(window);
    // The action now carries clicks as well; a direct handler would call onSkip twice.
    clicked_.disconnect();
    gtk_actionable_set_action_name(GTK_ACTIONABLE(button_), skipAction);
}

void UpdateView::unbindSkip() {
    if (!skip_)
        return;
    if (auto window = window_.lock()) {
        // A newer screen may have put its own "skip" in its place; leave that one alone.
        auto* actions = G_ACTION_MAP(window.get());
        if (g_action_map_lookup_action(actions, "skip") == G_ACTION(skip_.get()))
            g_action_map_remove_action(actions, "skip");
    }
    window_.reset();
    activated_.disconnect();
    skip_.reset();
}

void UpdateView::skipped() {
    if (onSkip)
        onSkip();
}

void UpdateView::watchFirstPaint() {
    if (painted_ || afterPaint_.connected())
        return;
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(root_.get()))
        afterPaint_ = connectSignal(clock, "after-paint", G_CALLBACK(onAfterPaint), this);
}

void UpdateView::onClicked(GtkButton*, gpointer self) {
    callGuarded("skip button", [self] { static_cast<UpdateView*>(self)->skipped(); });
}

void UpdateView::onSkipAction(GSimpleAction*, GVariant*, gpointer self) {
    callGuarded("skip action", [self] { static_cast<UpdateView*>(self)->skipped(); });
}

void UpdateView::onMap(GtkWidget*, gpointer self) {
    callGuarded("update screen map", [self] { static_cast<UpdateView*>(self)->watchFirstPaint(); });
}

void UpdateView::onAfterPaint(GdkFrameClock*, gpointer self) {
    auto* view = static_cast<UpdateView*>(self);
    view->painted_ = true;
    view->afterPaint_.disconnect();
}

gboolean UpdateView::onFillTick(GtkWidget*, GdkFrameClock* clock, gpointer self) {
    auto* view = static_cast<UpdateView*>(self);
    bool more = false;
    callGuarded("update bar",
                [&] { more = view->stepFill(gdk_frame_clock_get_frame_time(clock)); });
    if (!more)
        view->fillTick_ = 0;
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean UpdateView::onFadeTick(GtkWidget*, GdkFrameClock* clock, gpointer self) {
    auto* view = static_cast<UpdateView*>(self);
    bool more = false;
    callGuarded("update fade",
                [&] { more = view->stepFade(gdk_frame_clock_get_frame_time(clock)); });
    if (more)
        return G_SOURCE_CONTINUE;
    view->fadeTick_ = 0;
    // finishDismiss() may end with this view destroyed: return without touching it.
    callGuarded("update fade", [view] { view->finishDismiss(); });
    return G_SOURCE_REMOVE;
}

} // namespace vantorix::ui
