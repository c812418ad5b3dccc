#include "notices.hpp"

#include "toolkit.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace shell::detail {
namespace {

// Keys of the data that the notice layer leaves on its widgets.
constexpr const char* LAYER_KEY = "shell-notice-layer";
constexpr const char* ACTION_KEY = "shell-notice-action";

// How long a flashed message stays.
constexpr guint FLASH_MS = 1500;
// How much longer a fading notice stays each time it is found with the pointer or the
// keyboard focus on it.
constexpr guint FADE_RETRY_MS = 1000;

// The notice's widgets, owned by the overlay that the window's child is.
struct NoticeLayer {
  GtkRevealer* revealer = nullptr;
  GtkWidget* box = nullptr;
  GtkLabel* label = nullptr;
  GtkBox* buttons = nullptr;
  GtkWidget* close = nullptr;
  unsigned shown = 0;                     // the id of the notice on show, 0 for none
  unsigned last = 0;
  guint fade_timer = 0;
  GtkRevealer* flash = nullptr;
  GtkLabel* flash_label = nullptr;
  guint flash_timer = 0;

  ~NoticeLayer() {
    stop_fading();
    if (flash_timer != 0) g_source_remove(flash_timer);
  }

  void stop_fading() {
    if (fade_timer != 0) g_source_remove(fade_timer);
    fade_timer = 0;
  }
};

NoticeLayer* layer_of(GtkWindow* window) {
  GtkWidget* child = toolkit::child_of(GTK_WIDGET(window));
  if (child == nullptr) return nullptr;
  return static_cast<NoticeLayer*>(g_object_get_data(G_OBJECT(child), LAYER_KEY));
}

void hide(NoticeLayer& layer) {
  layer.shown = 0;
  layer.stop_fading();
  // The focus would stay on a button that is no longer seen; it goes back to the page.
  if (toolkit::focus_within(layer.box)) {
    GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(layer.revealer));
    if (GtkWidget* page = toolkit::child_of(overlay)) gtk_widget_grab_focus(page);
  }
  gtk_revealer_set_reveal_child(layer.revealer, FALSE);
}

gboolean on_fade_cb(gpointer data) {
  auto& layer = *static_cast<NoticeLayer*>(data);
  layer.fade_timer = 0;
  // A notice that the user is pointing at or has reached with the keyboard is being
  // read or used: it waits for them to move on.
  const bool in_use = toolkit::pointer_within(layer.box) ||
                      toolkit::focus_within(layer.box);
  if (in_use) {
    layer.fade_timer = g_timeout_add(FADE_RETRY_MS, on_fade_cb, &layer);
  } else {
    hide(layer);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_flash_end_cb(gpointer data) {
  auto& layer = *static_cast<NoticeLayer*>(data);
  layer.flash_timer = 0;
  gtk_revealer_set_reveal_child(layer.flash, FALSE);
  return G_SOURCE_REMOVE;
}

void on_action_clicked_cb(GtkButton* button, gpointer data) {
  auto* layer = static_cast<NoticeLayer*>(data);
  const auto* action = static_cast<const NoticeAction*>(g_object_get_data(G_OBJECT(button), ACTION_KEY));
  // Copied out first: running the action may replace the notice and so free it.
  NoticeAction chosen = action != nullptr ? *action : NoticeAction{};
  if (chosen.dismisses) hide(*layer);
  if (chosen.run) chosen.run();
}

void on_close_clicked_cb(GtkButton*, gpointer data) { hide(*static_cast<NoticeLayer*>(data)); }

GtkWidget* make_button(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

}  // namespace

GtkWidget* wrap_in_notice_layer(GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  toolkit::add_child(overlay, content);

  auto* layer = new NoticeLayer;
  GtkWidget* revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_CROSSFADE);
  // The lower right corner, and compact: a page keeps its controls in the middle and
  // along its top and left edges, and its own buttons at the foot's middle (a form's
  // Submit, a table's pager) stay in reach while a download runs.
  gtk_widget_set_halign(revealer, GTK_ALIGN_END);
  gtk_widget_set_valign(revealer, GTK_ALIGN_END);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // The toolkit's "osd" style gives the notice the dark, rounded look of on-screen
  // messages in every theme, readable on any page under it.
  toolkit::add_style_class(box, "osd");
  toolkit::add_style_class(box, "app-notification");
  gtk_widget_set_margin_bottom(box, 12);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* label = gtk_label_new("");
  // A file name is often one long word ("quarterly_positions_2024_...csv"); breaking
  // only between words would make the label as wide as that word and push the buttons
  // out of the window, so a word that does not fit is broken between its characters.
  toolkit::wrap_anywhere(GTK_LABEL(label));
  gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 10);
  gtk_widget_set_margin_top(label, 6);
  gtk_widget_set_margin_bottom(label, 6);
  toolkit::add_child(box, label);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  toolkit::add_child(box, buttons);
  GtkWidget* close = toolkit::icon_button("window-close-symbolic");
  gtk_widget_set_tooltip_text(close, "Close");
  gtk_widget_set_valign(close, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_end(close, 4);
  toolkit::add_style_class(close, "flat");
  toolkit::add_child(box, close);
  toolkit::track_pointer(box);
  toolkit::add_child(revealer, box);
  toolkit::add_overlay(GTK_OVERLAY(overlay), revealer, false);

  GtkWidget* flash = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(flash), GTK_REVEALER_TRANSITION_TYPE_CROSSFADE);
  gtk_widget_set_halign(flash, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(flash, GTK_ALIGN_START);
  GtkWidget* flash_label = gtk_label_new("");
  toolkit::add_style_class(flash_label, "osd");
  toolkit::add_style_class(flash_label, "app-notification");
  gtk_widget_set_margin_top(flash_label, 12);
  toolkit::add_child(flash, flash_label);
  // It only shows; the pointer goes through it to the page.
  toolkit::add_overlay(GTK_OVERLAY(overlay), flash, true);

  layer->revealer = GTK_REVEALER(revealer);
  layer->box = box;
  layer->label = GTK_LABEL(label);
  layer->buttons = GTK_BOX(buttons);
  layer->close = close;
  layer->flash = GTK_REVEALER(flash);
  layer->flash_label = GTK_LABEL(flash_label);
  // The layer lives as long as the overlay, whose widgets it points to.
  g_object_set_data_full(G_OBJECT(overlay), LAYER_KEY, layer, [](gpointer data) { delete static_cast<NoticeLayer*>(data); });
  g_signal_connect(close, "clicked", G_CALLBACK(on_close_clicked_cb), layer);
  return overlay;
}

unsigned show_notice(GtkWindow* window, const std::string& text, std::vector<NoticeAction> actions, bool closable,
                     unsigned fade_after_ms) {
  NoticeLayer* layer = layer_of(window);
  if (layer == nullptr) return 0;
  for (GtkWidget* old : toolkit::children_of(GTK_WIDGET(layer->buttons))) toolkit::remove_child(GTK_WIDGET(layer->buttons), old);
  for (auto& action : actions) {
    GtkWidget* button = make_button(action.label.c_str());
    g_object_set_data_full(G_OBJECT(button), ACTION_KEY, new NoticeAction(std::move(action)),
                           [](gpointer data) { delete static_cast<NoticeAction*>(data); });
    g_signal_connect(button, "clicked", G_CALLBACK(on_action_clicked_cb), layer);
    toolkit::add_child(GTK_WIDGET(layer->buttons), button);
  }
  gtk_label_set_text(layer->label, text.c_str());
  gtk_widget_set_visible(layer->close, closable);
  gtk_revealer_set_reveal_child(layer->revealer, TRUE);
  layer->stop_fading();
  if (fade_after_ms != 0) layer->fade_timer = g_timeout_add(fade_after_ms, on_fade_cb, layer);
  layer->shown = ++layer->last;
  return layer->shown;
}

void update_notice(GtkWindow* window, unsigned id, const std::string& text) {
  NoticeLayer* layer = layer_of(window);
  if (layer == nullptr || id == 0 || layer->shown != id) return;
  // Set only when it changes, so that a selection the user made in it stays.
  if (text != gtk_label_get_text(layer->label)) gtk_label_set_text(layer->label, text.c_str());
}

bool toggle_notice_focus(GtkWindow* window, GtkWidget* page) {
  NoticeLayer* layer = layer_of(window);
  if (layer == nullptr) return false;
  if (toolkit::focus_within(layer->box)) {
    gtk_widget_grab_focus(page);
    return true;
  }
  if (layer->shown == 0) return false;
  const std::vector<GtkWidget*> buttons = toolkit::children_of(GTK_WIDGET(layer->buttons));
  GtkWidget* first = buttons.empty() ? nullptr : buttons.front();
  if (first == nullptr && gtk_widget_get_visible(layer->close)) first = layer->close;
  if (first == nullptr) return false;
  gtk_widget_grab_focus(first);
  return gtk_widget_is_focus(first) != FALSE;
}

bool notice_has_focus(GtkWindow* window) {
  NoticeLayer* layer = layer_of(window);
  return layer != nullptr && layer->shown != 0 && toolkit::focus_within(layer->box);
}

void flash_message(GtkWindow* window, const std::string& text) {
  NoticeLayer* layer = layer_of(window);
  if (layer == nullptr) return;
  gtk_label_set_text(layer->flash_label, text.c_str());
  gtk_revealer_set_reveal_child(layer->flash, TRUE);
  // Each new message starts the time again, so that the last of several key presses
  // is seen for as long as the first.
  if (layer->flash_timer != 0) g_source_remove(layer->flash_timer);
  layer->flash_timer = g_timeout_add(FLASH_MS, on_flash_end_cb, layer);
}

std::string flashed_message(GtkWindow* window) {
  NoticeLayer* layer = layer_of(window);
  if (layer == nullptr || layer->flash_timer == 0) return {};
  return gtk_label_get_text(layer->flash_label);
}

void hide_notice(GtkWindow* window, unsigned id) {
  NoticeLayer* layer = layer_of(window);
  if (layer != nullptr && id != 0 && layer->shown == id) hide(*layer);
}

std::string shown_notice(GtkWindow* window) {
  NoticeLayer* layer = layer_of(window);
  if (layer == nullptr || layer->shown == 0) return {};
  return gtk_label_get_text(layer->label);
}

}  // namespace shell::detail
