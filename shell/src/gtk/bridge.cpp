#include "bridge.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "../addresses.hpp"
#include "../events.hpp"
#include "dispatch.hpp"
#include "shell/api_js.hpp"

namespace shell {
namespace detail {
namespace {

using nlohmann::json;

// Answers the page with an error and reports the message as handled.
gboolean refuse(WebKitScriptMessageReply* reply, const std::string& why) {
  webkit_script_message_reply_return_error_message(reply, why.c_str());
  return TRUE;
}

// Checks, decodes and runs one message. Every path answers the page exactly once.
gboolean answer_message(const LiveWindow& live, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!live || !live.window->view) return refuse(reply, "window closed");

  // WebKit tells nothing of the sender's origin, and any page loaded in the view can
  // post to this handler. What protects is this check of the page the view shows now.
  const char* showing = webkit_web_view_get_uri(live.window->view.get());
  if (showing == nullptr || !is_local_page(showing)) return refuse(reply, "command refused: not a local page");

  char* text = jsc_value_to_json(value, 0);
  auto message = decode_message(text != nullptr ? text : "");
  g_free(text);
  if (!message) return refuse(reply, message.error().text);
  if (!live.app->permissions.allows(live.window->label, true, message->name)) {
    return refuse(reply, "command refused: " + message->name + " is not allowed in window '" + live.window->label + "'");
  }
  auto command = decode_arguments(message->name, message->args);
  if (!command) return refuse(reply, message->name + ": " + command.error().text);
  if (!live.app->run_command) return refuse(reply, "unknown command: " + message->name);
  auto result = live.app->run_command(live, *command);
  if (!result) return refuse(reply, result.error().text);

  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), result->dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  // A C callback of the web engine: nothing may unwind through it, and the page is
  // answered whatever happens.
  try {
    return answer_message(live_window(data), value, reply);
  } catch (const std::exception& error) {
    return refuse(reply, std::string("command failed: ") + error.what());
  } catch (...) {
    return refuse(reply, "command failed");
  }
}

}  // namespace

GObjectPtr<WebKitUserContentManager> make_page_bridge(AppCore& app, const std::shared_ptr<WindowCore>& window) {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (app.global_api) {
    // The interface goes into every page of the window, the backend's too. Having it
    // grants nothing: a page that is not the shell's own is refused every command by
    // the check in answer_message and is sent no events, and any page could post to
    // the message handler with or without it.
    WebKitUserScript* script = webkit_user_script_new(GLOBAL_API_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "shell", nullptr);
  connect_to_window(content.get(), "script-message-with-reply-received::shell", on_script_message_cb, window);
  return content;
}

void run_in_page(std::weak_ptr<WindowCore> weak, std::uint64_t page, std::string script) {
  post([weak = std::move(weak), page, script = std::move(script)] {
    auto window = weak.lock();
    auto app = window ? window->app.lock() : nullptr;
    if (!window || !app || !window->view) return;
    {
      std::lock_guard lock(app->mutex);
      if (!window->alive || window->page != page) return;
    }
    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

}  // namespace detail

Result<> AppHandle::emit(std::string_view event, std::string_view json_payload) const {
  return send(event, json_payload, false);
}

Result<> AppHandle::emit_retained(std::string_view event, std::string_view json_payload) const {
  return send(event, json_payload, true);
}

Result<> AppHandle::send(std::string_view event, std::string_view json_payload, bool retain) const {
  if (!detail::valid_event_name(event)) return fail("invalid event name: '" + std::string(event) + "'");
  auto payload = detail::normalise_payload(json_payload);
  if (!payload) return std::unexpected(payload.error());
  std::string event_name(event);
  std::string script = detail::dispatch_script(event_name, *payload, std::nullopt);

  std::vector<std::pair<std::weak_ptr<detail::WindowCore>, std::uint64_t>> targets;
  {
    std::lock_guard lock(core_->mutex);
    if (retain) core_->retained.emplace_back(event_name, *payload);
    for (const auto& window : core_->windows) {
      bool listening = std::any_of(window->listeners.begin(), window->listeners.end(),
                                   [&](const auto& entry) { return entry.first == event_name; });
      if (window->alive && listening) targets.emplace_back(window, window->page);
    }
  }
  for (auto& [weak, page] : targets) detail::run_in_page(weak, page, script);
  return {};
}

}  // namespace shell
