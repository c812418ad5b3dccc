// The window's find bar: the engine's find controller behind a bar of the window's own,
// as a browser has it (Ctrl+F, the match count, next and previous, Escape closes it).
#pragma once

#include <gtk/gtk.h>
#include "web_engine.hpp"

namespace shell::detail {

// Adds a hidden find bar for `view` to the layer over the page (the overlay that
// wrap_in_notice_layer made the window's child). Event-loop thread, once per window.
void add_find_bar(GtkWindow* window, WebKitWebView* view);

// Shows the bar with its text selected and the keyboard in it, and searches again for
// what it holds. Event-loop thread.
void open_find_bar(GtkWindow* window);

// Goes to the next match (the previous one when `backwards`) of what the bar holds, with
// the bar shown; opens the bar when it holds nothing yet. Event-loop thread.
void find_again(GtkWindow* window, bool backwards);

// Hides the bar, takes the matches' highlight off the page and gives the page the
// keyboard back. False when the bar was not shown. Event-loop thread.
bool close_find_bar(GtkWindow* window);

}  // namespace shell::detail
