// The GTK 3 side of the window's input: key and button signals, and shortcuts matched
// by hand, as GTK 3 has no shortcut controllers.
#include "../toolkit.hpp"

#include <memory>
#include <set>

namespace shell::detail::toolkit {
namespace {

template <class Handler>
struct Watch {
  Watch(Handler handler, gpointer data, GDestroyNotify destroy) : handler(handler), data(data), destroy(destroy) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Handler handler;
  gpointer data;
  GDestroyNotify destroy;
  ~Watch() {
    if (destroy != nullptr) destroy(data);
  }
};

// The modifiers that tell shortcuts apart: Shift, Control, Alt and Super.
GdkModifierType relevant(guint state) {
  return static_cast<GdkModifierType>(state & gtk_accelerator_get_default_mod_mask());
}

gboolean on_key_press_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto& watch = *static_cast<Watch<KeyHandler>*>(data);
  return watch.handler(event->keyval, relevant(event->state), watch.data) ? TRUE : FALSE;
}

gboolean on_button_press_cb(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  const auto& watch = *static_cast<Watch<ButtonHandler>*>(data);
  return watch.handler(event->button, watch.data) ? TRUE : FALSE;
}

struct Shortcut {
  std::vector<std::pair<guint, GdkModifierType>> keys;  // key value (lower case) and modifiers
  std::unique_ptr<Watch<ShortcutHandler>> action;
  bool repeats = true;
};

struct Shortcuts {
  std::vector<Shortcut> list;
  // The keys down, by hardware code: a press of a key that is down already is a repeat
  // of the window system's, which sends presses without releases while a key is held.
  std::set<guint16> down;
};

gboolean on_shortcut_key_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& shortcuts = *static_cast<Shortcuts*>(data);
  const bool repeat = !shortcuts.down.insert(event->hardware_keycode).second;
  const guint key = gdk_keyval_to_lower(event->keyval);
  const GdkModifierType modifiers = relevant(event->state);
  for (const Shortcut& shortcut : shortcuts.list) {
    for (const auto& [value, wanted] : shortcut.keys) {
      if (value != key || wanted != modifiers) continue;
      // Taken, so that the held key does nothing else either.
      if (repeat && !shortcut.repeats) return TRUE;
      if (shortcut.action->handler(shortcut.action->data)) return TRUE;
    }
  }
  return FALSE;
}

gboolean on_shortcut_key_release_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
  static_cast<Shortcuts*>(data)->down.erase(event->hardware_keycode);
  return FALSE;
}

// The window no longer has the keyboard: the keys down now are released elsewhere.
gboolean on_focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Shortcuts*>(data)->down.clear();
  return FALSE;
}

// The window's shortcuts for one phase, connected when first asked for. Before: a
// handler of the window's key press that runs before the window hands the key to the
// focused widget. After: one that runs after the window's own handling, which the key
// reaches when no widget took it; the web view takes every key at first and hands the
// window again what the page did not handle.
Shortcuts& shortcuts_of(GtkWindow* window, bool before_focus) {
  const char* key = before_focus ? "shell-shortcuts-before" : "shell-shortcuts-after";
  if (auto* existing = static_cast<Shortcuts*>(g_object_get_data(G_OBJECT(window), key))) return *existing;
  auto* shortcuts = new Shortcuts;
  g_object_set_data_full(G_OBJECT(window), key, shortcuts, [](gpointer data) { delete static_cast<Shortcuts*>(data); });
  g_signal_connect_data(window, "key-press-event", G_CALLBACK(on_shortcut_key_cb), shortcuts, nullptr,
                        before_focus ? GConnectFlags(0) : G_CONNECT_AFTER);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_shortcut_key_release_cb), shortcuts);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out_cb), shortcuts);
  return *shortcuts;
}

}  // namespace

void watch_keys(GtkWidget* widget, KeyHandler handler, gpointer data, GDestroyNotify destroy) {
  g_signal_connect_data(widget, "key-press-event", G_CALLBACK(on_key_press_cb),
                        new Watch<KeyHandler>{handler, data, destroy},
                        [](gpointer watch, GClosure*) { delete static_cast<Watch<KeyHandler>*>(watch); },
                        GConnectFlags(0));
}

void watch_buttons(GtkWidget* widget, ButtonHandler handler, gpointer data, GDestroyNotify destroy) {
  g_signal_connect_data(widget, "button-press-event", G_CALLBACK(on_button_press_cb),
                        new Watch<ButtonHandler>{handler, data, destroy},
                        [](gpointer watch, GClosure*) { delete static_cast<Watch<ButtonHandler>*>(watch); },
                        GConnectFlags(0));
}

void add_shortcut(GtkWindow* window, bool before_focus, const char* triggers, ShortcutHandler handler, gpointer data,
                  GDestroyNotify destroy, bool repeats) {
  Shortcut shortcut;
  shortcut.repeats = repeats;
  // Made in place: a copy would free the data when the original goes.
  shortcut.action.reset(new Watch<ShortcutHandler>{handler, data, destroy});
  char** alternatives = g_strsplit(triggers, "|", -1);
  for (char** each = alternatives; *each != nullptr; ++each) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(*each, &key, &modifiers);
    if (key != 0) shortcut.keys.emplace_back(gdk_keyval_to_lower(key), modifiers);
  }
  g_strfreev(alternatives);
  shortcuts_of(window, before_focus).list.push_back(std::move(shortcut));
}

}  // namespace shell::detail::toolkit
