#include "user_input.hpp"

#include "toolkit.hpp"

namespace shell::detail {
namespace {

// The script world in which every frame of every page tells where a press landed. The
// toolkit sees a press but not the frame under it; the frames' documents do. Scripts of
// the pages run in their own world and cannot reach this one's message handler, and the
// events they make up themselves are not trusted, so they can only ever report a
// person's press, and only the frame it really reached.
constexpr const char* INPUT_WORLD = "shell-input";
constexpr const char* INPUT_HANDLER = "shellInput";
constexpr const char* INPUT_SCRIPT = R"js((() => {
  const handler = window.webkit.messageHandlers.shellInput;
  const tell = (event) => {
    if (event.isTrusted) handler.postMessage(window !== window.top);
  };
  addEventListener("mousedown", tell, true);
  addEventListener("keydown", tell, true);
})();)js";

void note_press(gpointer data) {
  if (LiveWindow live = live_window(data)) {
    live.window->unanswered_input_at = g_get_monotonic_time();
    // Until a frame says otherwise; the page's own report comes after the toolkit's
    // press, and before anything the press makes the page do.
    live.window->input_in_frame = false;
  }
}

void on_input_landed_cb(WebKitUserContentManager*, ScriptMessage* message, gpointer data) {
  if (LiveWindow live = live_window(data)) live.window->input_in_frame = jsc_value_to_boolean(value_of(message)) != FALSE;
}

bool on_button(guint, gpointer data) {
  note_press(data);
  return false;
}

// The key goes on to the page and the window's shortcuts as before.
bool on_key(guint, GdkModifierType, gpointer data) {
  note_press(data);
  return false;
}

gpointer window_data(const std::shared_ptr<WindowCore>& window) { return new std::weak_ptr<WindowCore>(window); }

void free_window_data(gpointer data) { delete static_cast<std::weak_ptr<WindowCore>*>(data); }

}  // namespace

void watch_user_input(const std::shared_ptr<WindowCore>& window) {
  // On the view, in the capture phase: only presses on the page count (a click on one
  // of the window's notices is no answer a page may use), and they are seen before the
  // view hands them to the page. Neither controller claims anything.
  GtkWidget* view = GTK_WIDGET(window->view.get());
  toolkit::watch_buttons(view, on_button, window_data(window), free_window_data);
  toolkit::watch_keys(view, on_key, window_data(window), free_window_data);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window->view.get());
  WebKitUserScript* script = webkit_user_script_new_for_world(INPUT_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, INPUT_WORLD,
                                                              nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  register_message_handler(content, INPUT_HANDLER, INPUT_WORLD);
  connect_to_window(content, (std::string("script-message-received::") + INPUT_HANDLER).c_str(), on_input_landed_cb,
                    window);
}

bool user_input_in_frame(const WindowCore& window) { return window.input_in_frame; }

bool take_user_input(WindowCore& window) {
  const gint64 at = window.unanswered_input_at;
  if (at == 0) return false;
  window.unanswered_input_at = 0;
  const auto age = std::chrono::microseconds(g_get_monotonic_time() - at);
  return age <= USER_INPUT_ANSWER_TIME;
}

}  // namespace shell::detail
