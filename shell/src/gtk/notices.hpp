// Short notices at the foot of a window, for what the shell did on the user's behalf
// (a download saved, failed or cancelled), which a page cannot tell the user itself.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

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

// Shows `text` at the foot of `window`, with the actions and, if `closable`, a close
// button, in place of the notice shown before. It stays until the user closes it or a
// new one replaces it: the shell cannot know that the user has read it. A question that
// must be answered with one of its actions is not closable, so that it cannot be put
// aside unanswered. Returns a number that identifies this notice for hide_notice.
// Event-loop thread.
unsigned show_notice(GtkWindow* window, const std::string& text, std::vector<NoticeAction> actions = {},
                     bool closable = true);

// Hides the notice `id` if it is still the one shown. Event-loop thread.
void hide_notice(GtkWindow* window, unsigned id);

// The text of the notice shown in `window`, or "" when none is. Event-loop thread.
std::string shown_notice(GtkWindow* window);

}  // namespace shell::detail
