/*
 * Puts a find bar on the window's overlay and drives the web view's find controller from it.
 * add_find_bar builds the widgets and a FindBar, stores the FindBar on the overlay under
 * FIND_BAR_KEY, and wires the entry, the buttons and the controller's signals to it. The
 * window-level functions below find that state through bar_of. Typing starts a search, and the
 * controller later reports how many matches there are. Moving to the next or previous match only
 * advances the bar's own counter, wrapping at either end.
 */
#include "find_bar.hpp"

#include "toolkit.hpp"

#include <string>

namespace shell::detail {
namespace {

// The key of the bar's state on the window's overlay.
constexpr const char* FIND_BAR_KEY = "shell-find-bar";

// Case-insensitive and round the end of the page back to its start, as in a browser.
constexpr auto FIND_OPTIONS =
    static_cast<WebKitFindOptions>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND);

// The bar's widgets, owned by the overlay, and where the search stands. The engine says
// how many matches there are but not which one is selected, so the bar counts along as
// it moves from one to the next; a search starts at the first.
struct FindBar {
  GtkRevealer* revealer = nullptr;
  GtkSearchEntry* entry = nullptr;
  GtkLabel* count = nullptr;
  WebKitWebView* view = nullptr;
  WebKitFindController* controller = nullptr;
  guint matches = 0;
  // The match shown in the count, starting at 1, or 0 while no match is selected; it is only ever
  // between 1 and matches when matches is above 0.
  guint current = 0;
};

// Null when the window has no child, or when add_find_bar left its child without a bar because
// that child was not an overlay.
FindBar* bar_of(GtkWindow* window) {
  GtkWidget* child = toolkit::child_of(GTK_WIDGET(window));
  if (child == nullptr) return nullptr;
  return static_cast<FindBar*>(g_object_get_data(G_OBJECT(child), FIND_BAR_KEY));
}

std::string text_of(const FindBar& bar) { return toolkit::entry_text(GTK_WIDGET(bar.entry)); }

// Empty text shows nothing; with text, zero matches shows "No matches" and marks the entry with
// the error style; otherwise it shows, for example, "3/7" for the third of seven matches.
void show_count(FindBar& bar) {
  std::string text;
  if (!text_of(bar).empty()) {
    text = bar.matches == 0 ? "No matches" : std::to_string(bar.current) + "/" + std::to_string(bar.matches);
  }
  gtk_label_set_text(bar.count, text.c_str());
  if (bar.matches == 0 && !text.empty()) {
    toolkit::add_style_class(GTK_WIDGET(bar.entry), "error");
  } else {
    toolkit::remove_style_class(GTK_WIDGET(bar.entry), "error");
  }
}

// The counts are cleared at once and filled in later by the controller's counted-matches or
// failed-to-find-text signal. For empty text, search_finish takes the old highlight off the page
// instead.
void search(FindBar& bar) {
  const std::string text = text_of(bar);
  bar.matches = 0;
  bar.current = 0;
  if (text.empty()) {
    webkit_find_controller_search_finish(bar.controller);
  } else {
    webkit_find_controller_count_matches(bar.controller, text.c_str(), FIND_OPTIONS, G_MAXUINT);
    webkit_find_controller_search(bar.controller, text.c_str(), FIND_OPTIONS, G_MAXUINT);
  }
  show_count(bar);
}

// With no matches known yet, this searches again instead of moving.
void step(FindBar& bar, bool backwards) {
  if (text_of(bar).empty()) return;
  if (bar.matches == 0) return search(bar);
  if (backwards) {
    webkit_find_controller_search_previous(bar.controller);
    // Wraps like the engine's WRAP_AROUND option: with 5 matches, going back from 1 gives 5, and
    // going on from 5 gives 1.
    bar.current = bar.current <= 1 ? bar.matches : bar.current - 1;
  } else {
    webkit_find_controller_search_next(bar.controller);
    bar.current = bar.current >= bar.matches ? 1 : bar.current + 1;
  }
  show_count(bar);
}

void on_counted_matches_cb(WebKitFindController*, guint matches, gpointer data) {
  auto& bar = *static_cast<FindBar*>(data);
  bar.matches = matches;
  // Sets the counter to 1 only when no match is selected yet, so a count that arrives after the
  // user has stepped keeps their position.
  if (bar.current == 0 && matches > 0) bar.current = 1;
  show_count(bar);
}

void on_failed_to_find_cb(WebKitFindController*, gpointer data) {
  auto& bar = *static_cast<FindBar*>(data);
  bar.matches = 0;
  bar.current = 0;
  show_count(bar);
}

void on_search_changed_cb(GtkSearchEntry*, gpointer data) { search(*static_cast<FindBar*>(data)); }
void on_next_cb(gpointer data) { step(*static_cast<FindBar*>(data), false); }
void on_previous_cb(gpointer data) { step(*static_cast<FindBar*>(data), true); }

void close(FindBar& bar) {
  gtk_revealer_set_reveal_child(bar.revealer, FALSE);
  webkit_find_controller_search_finish(bar.controller);
  gtk_widget_grab_focus(GTK_WIDGET(bar.view));
}

void on_stop_search_cb(GtkSearchEntry*, gpointer data) { close(*static_cast<FindBar*>(data)); }
void on_close_clicked_cb(GtkButton*, gpointer data) { close(*static_cast<FindBar*>(data)); }

// Shift+Enter goes back, as Enter goes on (the entry's "activate").
bool on_entry_key(guint key, GdkModifierType modifiers, gpointer data) {
  // Returning true stops the key here, so the entry's activate, which goes forward, does not also
  // fire.
  if ((key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) && (modifiers & GDK_SHIFT_MASK) != 0) {
    step(*static_cast<FindBar*>(data), true);
    return true;
  }
  return false;
}

GtkWidget* icon_button(const char* icon, const char* tooltip) {
  GtkWidget* button = toolkit::icon_button(icon);
  gtk_widget_set_tooltip_text(button, tooltip);
  toolkit::add_style_class(button, "flat");
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

}  // namespace

void add_find_bar(GtkWindow* window, WebKitWebView* view) {
  GtkWidget* overlay = toolkit::child_of(GTK_WIDGET(window));
  // With no overlay there is no bar, and open_find_bar, find_again and close_find_bar then do
  // nothing for this window.
  if (overlay == nullptr || !GTK_IS_OVERLAY(overlay)) return;
  auto* bar = new FindBar;
  bar->view = view;
  bar->controller = webkit_web_view_get_find_controller(view);

  GtkWidget* revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  gtk_widget_set_halign(revealer, GTK_ALIGN_END);
  gtk_widget_set_valign(revealer, GTK_ALIGN_START);
  // Like the notices, in the toolkit's on-screen style, readable over any page.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  toolkit::add_style_class(box, "osd");
  toolkit::add_style_class(box, "app-notification");
  gtk_widget_set_margin_top(box, 8);
  gtk_widget_set_margin_end(box, 16);
  GtkWidget* entry = toolkit::search_entry();
  toolkit::set_entry_width(entry, 24);
  gtk_widget_set_tooltip_text(entry, "Find in page");
  gtk_widget_set_margin_start(entry, 6);
  gtk_widget_set_valign(entry, GTK_ALIGN_CENTER);
  GtkWidget* count = gtk_label_new("");
  gtk_label_set_width_chars(GTK_LABEL(count), 10);
  GtkWidget* previous = icon_button("go-up-symbolic", "Previous match (Shift+Enter)");
  GtkWidget* next = icon_button("go-down-symbolic", "Next match (Enter)");
  GtkWidget* close_button = icon_button("window-close-symbolic", "Close (Escape)");
  gtk_widget_set_margin_end(close_button, 4);
  for (GtkWidget* widget : {entry, count, previous, next, close_button}) toolkit::add_child(box, widget);
  toolkit::add_child(revealer, box);
  toolkit::add_overlay(GTK_OVERLAY(overlay), revealer, false);

  bar->revealer = GTK_REVEALER(revealer);
  bar->entry = GTK_SEARCH_ENTRY(entry);
  bar->count = GTK_LABEL(count);
  // The bar's state lives as long as the overlay, whose widgets it points to. It holds
  // the find controller, which may outlive the overlay with its view, and takes its
  // handlers off it when it goes.
  g_object_ref(bar->controller);
  // Runs when the overlay lets go of the data. The controller may still live with its view, so the
  // handlers that point to this bar are taken off it before the bar is freed.
  g_object_set_data_full(G_OBJECT(overlay), FIND_BAR_KEY, bar, [](gpointer data) {
    auto* bar = static_cast<FindBar*>(data);
    g_signal_handlers_disconnect_by_data(bar->controller, bar);
    g_object_unref(bar->controller);
    delete bar;
  });
  g_signal_connect(bar->controller, "counted-matches", G_CALLBACK(on_counted_matches_cb), bar);
  g_signal_connect(bar->controller, "failed-to-find-text", G_CALLBACK(on_failed_to_find_cb), bar);
  g_signal_connect(entry, "search-changed", G_CALLBACK(on_search_changed_cb), bar);
  // Enter goes forward. Shift+Enter is caught by on_entry_key before it reaches activate.
  g_signal_connect_swapped(entry, "activate", G_CALLBACK(on_next_cb), bar);
  g_signal_connect_swapped(entry, "next-match", G_CALLBACK(on_next_cb), bar);
  g_signal_connect_swapped(entry, "previous-match", G_CALLBACK(on_previous_cb), bar);
  g_signal_connect(entry, "stop-search", G_CALLBACK(on_stop_search_cb), bar);
  g_signal_connect_swapped(next, "clicked", G_CALLBACK(on_next_cb), bar);
  g_signal_connect_swapped(previous, "clicked", G_CALLBACK(on_previous_cb), bar);
  g_signal_connect(close_button, "clicked", G_CALLBACK(on_close_clicked_cb), bar);
  toolkit::watch_keys(entry, on_entry_key, bar, nullptr);
}

void open_find_bar(GtkWindow* window) {
  FindBar* bar = bar_of(window);
  if (bar == nullptr) return;
  gtk_revealer_set_reveal_child(bar->revealer, TRUE);
  gtk_widget_grab_focus(GTK_WIDGET(bar->entry));
  // Selecting all of the old text lets new typing replace it.
  gtk_editable_select_region(GTK_EDITABLE(bar->entry), 0, -1);
  // Searches again even for unchanged text, so the count matches the page as it is now.
  search(*bar);
}

void find_again(GtkWindow* window, bool backwards) {
  FindBar* bar = bar_of(window);
  if (bar == nullptr) return;
  // A hidden bar, or one with no text, is opened instead of stepped, so the count is shown before
  // the user moves through matches.
  if (text_of(*bar).empty() || !gtk_revealer_get_reveal_child(bar->revealer)) return open_find_bar(window);
  step(*bar, backwards);
}

bool close_find_bar(GtkWindow* window) {
  FindBar* bar = bar_of(window);
  // False when there is no bar or it is already hidden, and nothing is changed.
  if (bar == nullptr || !gtk_revealer_get_reveal_child(bar->revealer)) return false;
  close(*bar);
  return true;
}

}  // namespace shell::detail
