// The toolkit seam: what the shell's shared code asks of the window toolkit, GTK 4 or GTK
// 3. Each toolkit has one side of it, in gtk4/ and gtk3/ next to this file; everything
// else in this folder is shared and compiled against either. The web engine's own
// differences are in web_engine.hpp.
//
// Event-loop thread, all of it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "state.hpp"

namespace shell::detail::toolkit {

// Opens the display for the program that `package` names; false when there is none.
// The toolkit's start is finished by init, which can take far longer: GTK 3 sets up its
// accessibility bridge there, which may have to wait for the accessibility bus to start.
bool open_display(const PackageInfo& package);

// Finishes the toolkit's start on the display that open_display opened.
bool init(const PackageInfo& package);

// Names the program after the package: its windows' class on X11 (which the desktop
// entry names), its name as people see it, and its windows' icon from the theme.
void name_program(const PackageInfo& package);

// --- Window events ------------------------------------------------------------------

// What the toolkit's side reports of a window, to the shared code in window.cpp.
// The window's close button or the window manager asks to close; false keeps it open.
bool close_requested(const LiveWindow& live);
// The window's size as the user sees it (without decorations) changed.
void resized(const LiveWindow& live, Size size);
// The window has its native surface: give it its icon, app id and fitted size.
void realized(const LiveWindow& live, GtkWindow* window);
// The window is going; its size and state are still known.
void unrealized(const LiveWindow& live, GtkWindow* window);
// Files were dropped on the window at (x, y) of the view.
void files_dropped(const LiveWindow& live, std::vector<std::string> paths, double x, double y);

// Connects the window's toolkit events to the handlers above, and takes the files
// dropped anywhere on the window before the view would. Once, as the window is made.
void watch_window(const std::shared_ptr<WindowCore>& window);

// Ends a window, as its owner does when it drops it.
void destroy_window(GtkWindow* window);

// --- Widgets --------------------------------------------------------------------------

// The one child of a window, or the main child of an overlay or a revealer.
GtkWidget* child_of(GtkWidget* container);
void set_content(GtkWindow* window, GtkWidget* content);
// Adds `child` to `container`: at the end of a box, as the main child of an overlay or
// the child of a revealer. Shown, as GTK 4 shows every new widget.
void add_child(GtkWidget* container, GtkWidget* child);
// Lays `child` over an overlay's main child; with `pass_pointer`, the pointer goes
// through it to what is under it.
void add_overlay(GtkOverlay* overlay, GtkWidget* child, bool pass_pointer);
// A container's children, in order.
std::vector<GtkWidget*> children_of(GtkWidget* container);
void remove_child(GtkWidget* container, GtkWidget* child);
void add_style_class(GtkWidget* widget, const char* name);
void remove_style_class(GtkWidget* widget, const char* name);
// A rule of the application's priority for the widget's whole display.
void add_display_style(GtkWidget* widget, const std::string& css);
// A small button that shows a themed icon.
GtkWidget* icon_button(const char* icon_name);
// A label's text wraps, between words and, for a word too long for a line, between its
// characters.
void wrap_anywhere(GtkLabel* label);
// Whether the keyboard focus is on `widget` or within it.
bool focus_within(GtkWidget* widget);
// Tracks whether the pointer is over `widget`, for pointer_within.
void track_pointer(GtkWidget* widget);
bool pointer_within(GtkWidget* widget);
// The toplevel window that `widget` is in, or null.
GtkWindow* window_of(GtkWidget* widget);
// Translates a point of `from` into `to`'s coordinates; false when they share no window.
bool translate_point(GtkWidget* from, GtkWidget* to, double x, double y, double* out_x, double* out_y);
// An entry's text.
std::string entry_text(GtkWidget* entry);
void set_entry_text(GtkWidget* entry, const std::string& text);
// A search field: an entry with the search icon and a clear button.
GtkWidget* search_entry();

// An entry's width in characters.
void set_entry_width(GtkWidget* entry, int characters);
// A widget's allocated size.
Size allocated_size(GtkWidget* widget);

// --- Input ------------------------------------------------------------------------------

// The handlers' `data` is freed with `destroy` when the widget goes.

// Keys that reach `widget`, or a widget within it that has the focus, before it acts on
// them; a handler that returns true has taken the key.
using KeyHandler = bool (*)(guint keyval, GdkModifierType modifiers, gpointer data);
void watch_keys(GtkWidget* widget, KeyHandler handler, gpointer data, GDestroyNotify destroy);
// Mouse-button presses on `widget`, before it acts on them; a handler that returns true
// has taken the press.
using ButtonHandler = bool (*)(guint button, gpointer data);
void watch_buttons(GtkWidget* widget, ButtonHandler handler, gpointer data, GDestroyNotify destroy);
// A key combination of `triggers` ("<Control>r|F5") pressed in `window`: with
// `before_focus`, before the focused widget sees it; otherwise once the focused widget
// (for the web view, the page) has passed it on. A handler that returns false passes the
// key on. Without `repeats`, a key held down acts once, not again for each repeat, where
// the toolkit tells repeats apart (GTK 3's side does).
using ShortcutHandler = bool (*)(gpointer data);
void add_shortcut(GtkWindow* window, bool before_focus, const char* triggers, ShortcutHandler handler, gpointer data,
                  GDestroyNotify destroy, bool repeats = true);

// --- Size and state -----------------------------------------------------------------------

// The size a window opens at, set before it is shown, and the size to come back to: the
// user's last size while the window was neither maximised nor in full screen.
Size window_size(GtkWindow* window);
void set_window_size(GtkWindow* window, Size size);
// The size to come back to, as the window closes: the same, taken as late as the
// toolkit allows.
Size size_to_remember(GtkWindow* window);
bool is_maximized(GtkWindow* window);
bool is_fullscreen(GtkWindow* window);
// The size of the monitor the window is on, once it is realized.
std::optional<Size> monitor_size(GtkWindow* window);
// What decorations that the toolkit draws itself add to the window's size, each side 0
// when there are none. Meaningful once the window is realized.
Size decoration_extent(GtkWindow* window);

// --- Native ---------------------------------------------------------------------------------

// Gives the window the configured icon from its compiled-in pixels, where the window
// system takes pixels (X11); elsewhere the desktop entry names the icon.
void set_window_icon(GtkWindow* window, const Image& icon);
// Gives a Wayland window the application id as its app id, the name of the desktop
// entry, so that docks show the entry's name and icon for it. Nothing on X11.
void set_app_id(GtkWindow* window, const std::string& app_id);

}  // namespace shell::detail::toolkit
