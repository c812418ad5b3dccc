#include "notices.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace shell::detail {
namespace {

// Keys of the data that the notice layer leaves on its widgets.
constexpr const char* LAYER_KEY = "shell-notice-layer";
constexpr const char* ACTION_KEY = "shell-notice-action";

// The notice's widgets, owned by the overlay that the window's child is.
struct NoticeLayer {
  GtkRevealer* revealer = nullptr;
  GtkLabel* label = nullptr;
  GtkBox* buttons = nullptr;
  GtkWidget* close = nullptr;
  unsigned shown = 0;  // the id of the notice on show, 0 for none
  unsigned last = 0;
};

NoticeLayer* layer_of(GtkWindow* window) {
  GtkWidget* child = gtk_window_get_child(window);
  if (child == nullptr) return nullptr;
  return static_cast<NoticeLayer*>(g_object_get_data(G_OBJECT(child), LAYER_KEY));
}

void hide(NoticeLayer& layer) {
  layer.shown = 0;
  gtk_revealer_set_reveal_child(layer.revealer, FALSE);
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

// The toolkit's "osd" style gives the notice the dark, rounded look of on-screen
// messages in every theme, readable on any page under it.
GtkWidget* make_button(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

}  // namespace

GtkWidget* wrap_in_notice_layer(GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), content);

  auto* layer = new NoticeLayer;
  GtkWidget* revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_UP);
  gtk_widget_set_halign(revealer, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(revealer, GTK_ALIGN_END);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_add_css_class(box, "osd");
  gtk_widget_add_css_class(box, "app-notification");
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  // A file name is often one long word ("quarterly_positions_2024_...csv"); breaking
  // only between words would make the label as wide as that word and push the buttons
  // out of the window, so a word that does not fit is broken between its characters.
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 12);
  gtk_widget_set_margin_top(label, 8);
  gtk_widget_set_margin_bottom(label, 8);
  gtk_box_append(GTK_BOX(box), label);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_append(GTK_BOX(box), buttons);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_widget_set_tooltip_text(close, "Close");
  gtk_widget_set_valign(close, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_end(close, 6);
  gtk_widget_add_css_class(close, "flat");
  gtk_box_append(GTK_BOX(box), close);
  gtk_revealer_set_child(GTK_REVEALER(revealer), box);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), revealer);

  layer->revealer = GTK_REVEALER(revealer);
  layer->label = GTK_LABEL(label);
  layer->buttons = GTK_BOX(buttons);
  layer->close = close;
  // The layer lives as long as the overlay, whose widgets it points to.
  g_object_set_data_full(G_OBJECT(overlay), LAYER_KEY, layer, [](gpointer data) { delete static_cast<NoticeLayer*>(data); });
  g_signal_connect(close, "clicked", G_CALLBACK(on_close_clicked_cb), layer);
  return overlay;
}

unsigned show_notice(GtkWindow* window, const std::string& text, std::vector<NoticeAction> actions, bool closable) {
  NoticeLayer* layer = layer_of(window);
  if (layer == nullptr) return 0;
  while (GtkWidget* old = gtk_widget_get_first_child(GTK_WIDGET(layer->buttons))) {
    gtk_box_remove(layer->buttons, old);
  }
  for (auto& action : actions) {
    GtkWidget* button = make_button(action.label.c_str());
    g_object_set_data_full(G_OBJECT(button), ACTION_KEY, new NoticeAction(std::move(action)),
                           [](gpointer data) { delete static_cast<NoticeAction*>(data); });
    g_signal_connect(button, "clicked", G_CALLBACK(on_action_clicked_cb), layer);
    gtk_box_append(layer->buttons, button);
  }
  gtk_label_set_text(layer->label, text.c_str());
  gtk_widget_set_visible(layer->close, closable);
  gtk_revealer_set_reveal_child(layer->revealer, TRUE);
  layer->shown = ++layer->last;
  return layer->shown;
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
