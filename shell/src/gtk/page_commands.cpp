/*
 * Runs a command that the bridge has already decoded against the window whose page sent it,
 * choosing a handler by the command's variant type. Listener sets, retained events and the stored
 * title are read or changed under the app mutex. Toolkit and engine calls are made directly.
 * Listening replays kept events to the new handler after the lock is released, and every command
 * fails while the window or its view is gone.
 */
#include "page_commands.hpp"

#include <type_traits>

#include "../events.hpp"
#include "bridge.hpp"
#include "run_events.hpp"
#include "toolkit.hpp"
#include "window.hpp"

namespace shell::detail {
namespace {

using nlohmann::json;

// Kept events reach the new listener alone (the page registered it before it asked),
// in the order they were sent.
json listen(const LiveWindow& live, const ListenCommand& command) {
  AppCore& app = *live.app;
  std::vector<std::string> replay;
  // Read under the same lock that adds the listener, so the replay is tied to the page that was
  // showing when the listener was registered.
  std::uint64_t page = 0;
  {
    std::lock_guard lock(app.mutex);
    live.window->listeners.emplace(command.event, command.handler);
    page = live.window->page;
    // Only kept events with this event name are replayed, each built for this handler alone and in
    // the order they are stored.
    for (const auto& [name, payload] : app.retained) {
      if (name == command.event) replay.push_back(dispatch_script(name, payload, command.handler));
    }
  }
  // Scripts run after the lock is released, so the mutex is not held while the page is driven.
  for (auto& script : replay) run_in_page(live.window, page, std::move(script));
  return nullptr;
}

json unlisten(const LiveWindow& live, const UnlistenCommand& command) {
  std::lock_guard lock(live.app->mutex);
  live.window->listeners.erase({command.event, command.handler});
  return nullptr;
}

Result<json> create(const LiveWindow& live, const CreateWindowCommand& command) {
  WindowConfig config;
  config.label = command.label;
  config.title = command.title.value_or(live.app->package.product_name);
  config.url = command.url.value_or("index.html");
  // Each dimension falls back on its own: a width of 640 with no height keeps the default height.
  config.inner_size = {command.width.value_or(config.inner_size.width), command.height.value_or(config.inner_size.height)};
  auto created = create_window(*live.app, config);
  if (!created) return std::unexpected(created.error());
  // The page gets back the label it chose, not a handle to the new window.
  return json(command.label);
}

}  // namespace

Result<json> run_page_command(const LiveWindow& live, const Command& command) {
  WindowCore& window = *live.window;
  if (!window.window || !window.view) return fail("window closed");
  return std::visit(
      [&](const auto& args) -> Result<json> {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, ListenCommand>) {
          return listen(live, args);
        } else if constexpr (std::is_same_v<Args, UnlistenCommand>) {
          return unlisten(live, args);
        } else if constexpr (std::is_same_v<Args, EmitCommand>) {
          auto sent = AppHandle(live.app).emit(args.event, args.payload_json);
          // A failed emit returns before the app's page_event callback is called.
          if (!sent) return std::unexpected(sent.error());
          if (live.app->page_event) {
            at_toolkit_boundary(*live.app, [&] {
              live.app->page_event(WindowHandle(live.window, AppHandle(live.app)), args.event, args.payload_json);
            });
          }
          return json(nullptr);
        } else if constexpr (std::is_same_v<Args, TitleCommand>) {
          const char* title = gtk_window_get_title(window.window.get());
          return json(title != nullptr ? title : "");
        } else if constexpr (std::is_same_v<Args, SetTitleCommand>) {
          gtk_window_set_title(window.window.get(), args.title.c_str());
          // The widget's title is set first; the stored copy is written under the mutex because
          // other threads read it.
          std::lock_guard lock(live.app->mutex);
          window.title = args.title;
          return json(nullptr);
        } else if constexpr (std::is_same_v<Args, InnerSizeCommand>) {
          const Size size = toolkit::allocated_size(GTK_WIDGET(window.view.get()));
          return json{{"width", size.width}, {"height", size.height}};
        } else if constexpr (std::is_same_v<Args, UrlCommand>) {
          const char* uri = webkit_web_view_get_uri(window.view.get());
          return json(uri != nullptr ? uri : "");
        } else if constexpr (std::is_same_v<Args, CreateWindowCommand>) {
          return create(live, args);
        } else if constexpr (std::is_same_v<Args, AppNameCommand>) {
          return json(live.app->package.product_name);
        } else {
          // Any new command type without its own branch fails to compile here.
          static_assert(std::is_same_v<Args, AppVersionCommand>);
          return json(live.app->package.version.to_string());
        }
      },
      command);
}

}  // namespace shell::detail
