// The GTK 4 side of the window's input: event controllers and shortcut controllers.
#include "../toolkit.hpp"

namespace shell::detail::toolkit {
namespace {

struct KeyWatch {
  KeyHandler handler;
  gpointer data;
  GDestroyNotify destroy;
  ~KeyWatch() {
    if (destroy != nullptr) destroy(data);
  }
};

struct ButtonWatch {
  ButtonHandler handler;
  gpointer data;
  GDestroyNotify destroy;
  ~ButtonWatch() {
    if (destroy != nullptr) destroy(data);
  }
};

struct Shortcut {
  ShortcutHandler handler;
  gpointer data;
  GDestroyNotify destroy;
  ~Shortcut() {
    if (destroy != nullptr) destroy(data);
  }
};

gboolean on_key_pressed_cb(GtkEventControllerKey*, guint keyval, guint, GdkModifierType modifiers, gpointer data) {
  const auto& watch = *static_cast<KeyWatch*>(data);
  return watch.handler(keyval, modifiers, watch.data) ? TRUE : FALSE;
}

void on_pressed_cb(GtkGestureClick* gesture, int, double, double, gpointer data) {
  const auto& watch = *static_cast<ButtonWatch*>(data);
  const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
  if (watch.handler(button, watch.data)) gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
}

gboolean on_shortcut_cb(GtkWidget*, GVariant*, gpointer data) {
  const auto& shortcut = *static_cast<Shortcut*>(data);
  return shortcut.handler(shortcut.data) ? TRUE : FALSE;
}

// The window's shortcut controller for one phase, made when first asked for.
GtkShortcutController* shortcuts_of(GtkWindow* window, bool before_focus) {
  const char* key = before_focus ? "shell-shortcuts-before" : "shell-shortcuts-after";
  if (auto* existing = static_cast<GtkShortcutController*>(g_object_get_data(G_OBJECT(window), key))) return existing;
  GtkEventController* controller = gtk_shortcut_controller_new();
  // Before: the window sees the keys in the capture phase, before the web view would
  // take them for the page. After: as they bubble up from the view, which hands every
  // key to the page first and passes on what the page did not handle.
  gtk_event_controller_set_propagation_phase(controller, before_focus ? GTK_PHASE_CAPTURE : GTK_PHASE_BUBBLE);
  gtk_widget_add_controller(GTK_WIDGET(window), controller);
  g_object_set_data(G_OBJECT(window), key, controller);
  return GTK_SHORTCUT_CONTROLLER(controller);
}

}  // namespace

void watch_keys(GtkWidget* widget, KeyHandler handler, gpointer data, GDestroyNotify destroy) {
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect_data(keys, "key-pressed", G_CALLBACK(on_key_pressed_cb), new KeyWatch{handler, data, destroy},
                        [](gpointer watch, GClosure*) { delete static_cast<KeyWatch*>(watch); }, GConnectFlags(0));
  gtk_widget_add_controller(widget, keys);
}

void watch_buttons(GtkWidget* widget, ButtonHandler handler, gpointer data, GDestroyNotify destroy) {
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  g_signal_connect_data(click, "pressed", G_CALLBACK(on_pressed_cb), new ButtonWatch{handler, data, destroy},
                        [](gpointer watch, GClosure*) { delete static_cast<ButtonWatch*>(watch); }, GConnectFlags(0));
  gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(click));
}

void add_shortcut(GtkWindow* window, bool before_focus, const char* triggers, ShortcutHandler handler, gpointer data,
                  GDestroyNotify destroy, bool) {
  GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(triggers);
  GtkShortcutAction* action = gtk_callback_action_new(on_shortcut_cb, new Shortcut{handler, data, destroy},
                                                      [](gpointer shortcut) { delete static_cast<Shortcut*>(shortcut); });
  gtk_shortcut_controller_add_shortcut(shortcuts_of(window, before_focus), gtk_shortcut_new(trigger, action));
}

}  // namespace shell::detail::toolkit
