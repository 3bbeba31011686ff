// A line of text beside the menus that says how far an update in the background has come, and
// when it is ready. It never takes the focus and lies outside the game's area; it goes with the
// menu bar in full screen. GTK thread only.
#pragma once

#include "platform/glib_ptr.hpp"

#include <gtk/gtk.h>

#include <string>

namespace vantorix::ui {

class UpdateStatus {
  public:
    // Hidden at first.
    UpdateStatus();

    GtkWidget* widget() const noexcept { return label_.get(); }

    // "Downloading update VERSION: N %", with `fraction` (0 to 1) of its bytes in.
    void downloading(const std::string& version, double fraction);
    // "Update VERSION ready: it installs at the next start".
    void ready(const std::string& version);
    void hide();

    // The texts, as the line shows them.
    static std::string downloadingText(const std::string& version, double fraction);
    static std::string readyText(const std::string& version);

  private:
    void show(const std::string& text);

    platform::GObjectPtr<GtkWidget> label_;
};

} // namespace vantorix::ui
