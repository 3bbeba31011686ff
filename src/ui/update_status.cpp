/*
 * Drives a GTK label that shows messages about a background update. downloading and ready build
 * their text with the static functions and hand it to show, which also makes the label visible;
 * hide only takes it off screen, so a later message brings it back.
 */
#include "ui/update_status.hpp"

#include <algorithm>
#include <cmath>

namespace vantorix::ui {

UpdateStatus::UpdateStatus()
    : label_(platform::GObjectPtr<GtkWidget>::sink(gtk_label_new(nullptr))) {
    GtkWidget* label = label_.get();
    gtk_widget_add_css_class(label, "vantorix-update-status");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_widget_set_focusable(label, FALSE);
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_end(label, 12);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_visible(label, FALSE);
}

// floor never rounds up, so 0.429 shows 42 %, and the clamp turns a full 1.0 into 99 %.
std::string UpdateStatus::downloadingText(const std::string& version, double fraction) {
    // Never 100 % before it is ready: the last files are still being checked then.
    const auto percent = std::clamp(static_cast<int>(std::floor(fraction * 100)), 0, 99);
    return "Downloading update " + version + ": " + std::to_string(percent) + " %";
}

std::string UpdateStatus::readyText(const std::string& version) {
    return "Update " + version + " ready: it installs at the next start";
}

void UpdateStatus::downloading(const std::string& version, double fraction) {
    show(downloadingText(version, fraction));
}

void UpdateStatus::ready(const std::string& version) {
    show(readyText(version));
}

void UpdateStatus::hide() {
    gtk_widget_set_visible(label_.get(), FALSE);
}

void UpdateStatus::show(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(label_.get()), text.c_str());
    // The label cuts long text with an ellipsis, so the tooltip carries the whole of it.
    gtk_widget_set_tooltip_text(label_.get(), text.c_str());
    gtk_widget_set_visible(label_.get(), TRUE);
}

} // namespace vantorix::ui
