// Short notices in a corner of a window, for what the shell did on the user's behalf
// (a download running, saved, failed or cancelled), which a page cannot tell the user
// itself, and brief messages at its top (the zoom level).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace shell::detail {

// Puts `content` (the web view) under a layer that can show a notice, and returns the
// widget that becomes the window's child. Event-loop thread.
GtkWidget* wrap_in_notice_layer(GtkWidget* content);

// A button on a notice; clicking it runs `run` and, if `dismisses`, hides the notice.
struct NoticeAction {
  std::string label;
  std::function<void()> run;
  bool dismisses = true;
};

// Shows `text` in the lower right corner of `window`, with the actions and, if
// `closable`, a close button, in place of the notice shown before. With `fade_after_ms`
// it goes by itself after that long (later while the pointer or the keyboard focus is
// on it, so that it does not vanish under the user's hand); without, it stays until the
// user closes it or a new one replaces it, for what the user must not miss. A question
// that must be answered with one of its actions is not closable, so that it cannot be
// put aside unanswered. Returns a number that identifies this notice for hide_notice
// and update_notice. Event-loop thread.
unsigned show_notice(GtkWindow* window, const std::string& text, std::vector<NoticeAction> actions = {},
                     bool closable = true, unsigned fade_after_ms = 0);

// Changes the text of the notice `id` if it is still the one shown, keeping its
// buttons (and the keyboard focus on them). Event-loop thread.
void update_notice(GtkWindow* window, unsigned id, const std::string& text);

// Moves the keyboard focus to the shown notice's first button, or from the notice back
// to `page` when it is there already. False when no notice is shown and the focus is
// not in one. Event-loop thread.
bool toggle_notice_focus(GtkWindow* window, GtkWidget* page);

// Whether the keyboard focus is in the notice. Event-loop thread.
bool notice_has_focus(GtkWindow* window);

// Shows `text` for a moment at the top of `window`, over the page and apart from the
// notice at the foot, which stays as it is: for what the user should see happened
// (a zoom change) but need not act on. Event-loop thread.
void flash_message(GtkWindow* window, const std::string& text);

// The text of the message flashed in `window` while it is on show, or "". Event-loop
// thread.
std::string flashed_message(GtkWindow* window);

// Hides the notice `id` if it is still the one shown. Event-loop thread.
void hide_notice(GtkWindow* window, unsigned id);

// The text of the notice shown in `window`, or "" when none is. Event-loop thread.
std::string shown_notice(GtkWindow* window);

}  // namespace shell::detail
