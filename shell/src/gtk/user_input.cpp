#include "user_input.hpp"

namespace shell::detail {
namespace {

void note_press(gpointer data) {
  if (LiveWindow live = live_window(data)) live.window->unanswered_input_at = g_get_monotonic_time();
}

void on_button_pressed_cb(GtkGestureClick*, int, double, double, gpointer data) { note_press(data); }

gboolean on_key_pressed_cb(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer data) {
  note_press(data);
  // The key goes on to the page and the window's shortcuts as before.
  return FALSE;
}

}  // namespace

void watch_user_input(const std::shared_ptr<WindowCore>& window) {
  // On the view, in the capture phase: only presses on the page count (a click on one
  // of the window's notices is no answer a page may use), and they are seen before the
  // view hands them to the page. Neither controller claims anything.
  GtkWidget* view = GTK_WIDGET(window->view.get());
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  connect_to_window(click, "pressed", on_button_pressed_cb, window);
  gtk_widget_add_controller(view, GTK_EVENT_CONTROLLER(click));
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  connect_to_window(keys, "key-pressed", on_key_pressed_cb, window);
  gtk_widget_add_controller(view, keys);
}

bool take_user_input(WindowCore& window) {
  const gint64 at = window.unanswered_input_at;
  if (at == 0) return false;
  window.unanswered_input_at = 0;
  const auto age = std::chrono::microseconds(g_get_monotonic_time() - at);
  return age <= USER_INPUT_ANSWER_TIME;
}

}  // namespace shell::detail
