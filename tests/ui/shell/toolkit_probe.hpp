// What the shell's window tests look for in the toolkit's widgets, on GTK 4 or GTK 3,
// and running work on the shell's event loop, where the toolkit is touched.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "gtk/dispatch.hpp"
#include "gtk/toolkit.hpp"

namespace tarnwick::testing {

// Runs `work` on the event loop and waits for it.
template <class Work>
auto on_loop(Work work) {
  using Value = decltype(work());
  auto promise = std::make_shared<std::promise<Value>>();
  auto future = promise->get_future();
  shell::detail::post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  return future.get();
}

// The toplevel window titled `title`, as the toolkit lists them, or null.
inline GtkWindow* toplevel_titled(const char* title) {
  GtkWindow* found = nullptr;
#if defined(TARNWICK_GTK4)
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels) && found == nullptr; ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    if (g_strcmp0(gtk_window_get_title(window), title) == 0) found = window;
    g_object_unref(window);
  }
#else
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (g_strcmp0(gtk_window_get_title(window), title) == 0) found = window;
  }
  g_list_free(toplevels);
#endif
  return found;
}

// Calls `visit` for `widget` and every widget under it.
inline void for_each_widget(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
  visit(widget);
  for (GtkWidget* child : shell::detail::toolkit::children_of(widget)) for_each_widget(child, visit);
}

// The web view among a window's widgets (the window's child holds it with the layers
// that the shell draws over the page).
inline WebKitWebView* web_view_in(GtkWidget* widget) {
  WebKitWebView* found = nullptr;
  for_each_widget(widget, [&](GtkWidget* each) {
    if (found == nullptr && WEBKIT_IS_WEB_VIEW(each)) found = WEBKIT_WEB_VIEW(each);
  });
  return found;
}

// Where `widget` lies across `within`, as (left, right); false when it is not shown.
inline bool horizontal_span(GtkWidget* widget, GtkWidget* within, double* left, double* right) {
  if (!gtk_widget_get_mapped(widget)) return false;
  double x = 0;
  double y = 0;
  if (!shell::detail::toolkit::translate_point(widget, within, 0, 0, &x, &y)) return false;
  *left = x;
  *right = x + shell::detail::toolkit::allocated_size(widget).width;
  return true;
}

}  // namespace tarnwick::testing
