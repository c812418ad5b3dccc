#include "context_menu.hpp"

#include <string_view>

#include "../navigation.hpp"
#include "navigation_policy.hpp"

namespace shell::detail {
namespace {

// The engine's feature behind "Copy Link with Highlight": a link to the selected text
// on the page, which is always a link to the window's own local origin.
constexpr std::string_view TEXT_HIGHLIGHT_LINKS = "ScrollToTextFragmentGeneration";

constexpr const char* OPEN_IN_BROWSER_LABEL = "Open Link in Browser";

// Removes every item of the engine's `action` from `menu`; returns the position of the
// first one, or -1 when there was none.
int remove_items(WebKitContextMenu* menu, WebKitContextMenuAction action) {
  int first = -1;
  for (guint position = webkit_context_menu_get_n_items(menu); position-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, position);
    if (webkit_context_menu_item_get_stock_action(item) != action) continue;
    webkit_context_menu_remove(menu, item);
    first = static_cast<int>(position);
  }
  return first;
}

void on_open_in_browser_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live.window || !live.window->view || parameter == nullptr) return;
  open_outside(GTK_WIDGET(live.window->view.get()), g_variant_get_string(parameter, nullptr));
}

// A link to the window's own pages keeps the engine's actions (they stay in the window,
// as its navigation policy lets them). Any other link would be fetched inside the
// window by "Open Link in New Window" and "Download Linked File", so those go; "Open
// Link" becomes "Open Link in Browser", which sends the link where a click on it goes,
// and goes too where a click would open nothing (a file, a script address).
gboolean on_context_menu_cb(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit, gpointer data) {
  if (!webkit_hit_test_result_context_is_link(hit)) return FALSE;
  const char* link = webkit_hit_test_result_get_link_uri(hit);
  if (link == nullptr) return FALSE;
  const NavigationVerdict verdict = decide_new_window(link, remote_origin_of(view));
  if (verdict == NavigationVerdict::Show) return FALSE;
  remove_items(menu, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW);
  remove_items(menu, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK);
  const int open_at = remove_items(menu, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK);
  LiveWindow live = live_window(data);
  if (verdict != NavigationVerdict::OpenOutside || open_at < 0 || !live.window) return FALSE;
  GSimpleAction* action = g_simple_action_new("open-link-in-browser", G_VARIANT_TYPE_STRING);
  g_signal_connect_data(
      action, "activate", G_CALLBACK(on_open_in_browser_cb), new std::weak_ptr<WindowCore>(live.window),
      [](gpointer weak, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(weak); }, GConnectFlags{});
  webkit_context_menu_insert(
      menu,
      webkit_context_menu_item_new_from_gaction(G_ACTION(action), OPEN_IN_BROWSER_LABEL, g_variant_new_string(link)),
      open_at);
  // The item holds the action from here on.
  g_object_unref(action);
  return FALSE;
}

}  // namespace

void fit_context_menu(const std::shared_ptr<WindowCore>& window) {
  WebKitSettings* settings = webkit_web_view_get_settings(window->view.get());
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (webkit_feature_get_identifier(feature) == TEXT_HIGHLIGHT_LINKS) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  connect_to_window(window->view.get(), "context-menu", context_menu_callback<on_context_menu_cb>(), window);
}

}  // namespace shell::detail
