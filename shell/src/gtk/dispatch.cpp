#include "dispatch.hpp"

#include <glib.h>

namespace shell::detail {

std::thread::id event_loop_thread;

// g_main_context_invoke_full is not used for this: from a thread whose thread-default
// context is the global one, it runs the function right there whenever it can acquire
// that context, and only GApplication's holding it for the whole run prevents that.
// Attaching a source says what is meant and does not depend on who holds the loop.
void post(std::function<void()> work) {
  if (std::this_thread::get_id() == event_loop_thread) {
    work();
    return;
  }
  post_later(std::move(work));
}

void post_later(std::function<void()> work) {
  // The destroy-notify frees the closure even if the source never runs.
  auto* boxed = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // Work posted here comes from every part of the shell; none of it may unwind
        // into GLib, which is C.
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          g_critical("shell: posted work threw an exception; it was dropped");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace shell::detail
