#include "bridge.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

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

  // Every message here comes from one of the shell's own documents: the handler lives
  // in the bridge's script world, which only those documents have (see
  // make_page_bridge). That is why nothing here looks at the view's address, which
  // names the page being loaded, not the one that sent the message.
  char* text = jsc_value_to_json(value, 0);
  auto message = decode_message(text != nullptr ? text : "");
  g_free(text);
  if (!message) return refuse(reply, message.error().text);
  if (!live.app->permissions.allows(live.window->label, /*local_page=*/true, message->name)) {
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
  // WebKit's message signal says nothing of the document that posted, and the web
  // view's address moves to the next page as soon as a load starts or is redirected,
  // while the old document still runs and its messages are still on their way. So the
  // sender is told apart by where it can post from, not by what the view shows: the
  // handler is registered in a script world of the bridge's own, not in the pages'
  // world. The only scripts ever run in that world are the shell's: the bridge, which
  // the engine puts into a document when the document itself (not the view) is one of
  // the shell's own pages, before any script of the page, and the events handed to it.
  // Scripts of a page, the backend's included, run in the page's world and cannot reach
  // another world's objects, so no other document holds a way to the handler at all,
  // during a redirect or otherwise, and no value the page could make up is trusted.
  const std::string local_pages = std::string(LOCAL_SCHEME) + "://localhost/*";
  const char* const only_local_pages[] = {local_pages.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new_for_world(PAGE_BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD,
                                                              only_local_pages, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);
  if (app.global_api) {
    // The interface goes into every page of the window, the backend's too. Having it
    // grants nothing: without the bridge beside it, it refuses every call itself.
    WebKitUserScript* script = webkit_user_script_new(GLOBAL_API_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  connect_to_window(content.get(), "script-message-with-reply-received::shell", on_script_message_cb, window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "shell", BRIDGE_WORLD);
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
    // In the bridge's world, which only the shell's own documents have: whatever page
    // is showing by now, no other can receive the event.
    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(), -1, BRIDGE_WORLD, nullptr, nullptr, nullptr,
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

void AppHandle::forget_retained(std::string_view event) const {
  std::lock_guard lock(core_->mutex);
  std::erase_if(core_->retained, [&](const auto& kept) { return kept.first == event; });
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
