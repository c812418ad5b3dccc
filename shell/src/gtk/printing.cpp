// The engine's own print dialog runs a main loop of its own until it is answered, inside
// whatever asked for it: while it is open, a close of the window ends the backend but
// not the application, which stays in that loop with the dialog on screen. So the shell
// shows the toolkit's print dialog itself, as a window like any other, and hands the
// user's choices to the engine's print operation when they are made.
#include "printing.hpp"

#include "toolkit.hpp"

#include <gtk/gtkunixprint.h>

namespace shell::detail {
namespace {

constexpr const char* OPERATION_KEY = "shell-print-operation";

// What the engine's own dialog offers, which it does itself rather than the printer.
constexpr auto CAPABILITIES = static_cast<GtkPrintCapabilities>(
    GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT | GTK_PRINT_CAPABILITY_PAGE_SET |
    GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
    GTK_PRINT_CAPABILITY_SCALE);

void on_response_cb(GtkDialog* dialog, int response, gpointer) {
  auto* operation = static_cast<WebKitPrintOperation*>(g_object_get_data(G_OBJECT(dialog), OPERATION_KEY));
  if (response == GTK_RESPONSE_OK && operation != nullptr) {
    auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(print_dialog);
    if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(print_dialog)) {
      gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
    }
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, gtk_print_unix_dialog_get_page_setup(print_dialog));
    g_object_unref(settings);
    webkit_print_operation_print(operation);
  }
  toolkit::destroy_window(GTK_WINDOW(dialog));
}

void show_dialog(GtkWindow* parent, WebKitPrintOperation* operation) {
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, parent);
  auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_print_unix_dialog_set_manual_capabilities(print_dialog, CAPABILITIES);
  gtk_print_unix_dialog_set_embed_page_setup(print_dialog, TRUE);
  if (GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation)) {
    gtk_print_unix_dialog_set_settings(print_dialog, settings);
  }
  if (GtkPageSetup* page_setup = webkit_print_operation_get_page_setup(operation)) {
    gtk_print_unix_dialog_set_page_setup(print_dialog, page_setup);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // It goes with the window; a dialog left over would keep nothing alive, but would
  // print a page that is gone.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_object_set_data_full(G_OBJECT(dialog), OPERATION_KEY, g_object_ref(operation), g_object_unref);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response_cb), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

gboolean on_print_cb(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || live.app->ended || !live.window->window) return TRUE;
  show_dialog(live.window->window.get(), operation);
  return TRUE;
}

}  // namespace

void print_page(WindowCore& window) {
  if (!window.view || !window.window) return;
  WebKitPrintOperation* operation = webkit_print_operation_new(window.view.get());
  show_dialog(window.window.get(), operation);
  g_object_unref(operation);
}

void watch_print_requests(const std::shared_ptr<WindowCore>& window) {
  connect_to_window(window->view.get(), "print", on_print_cb, window);
}

}  // namespace shell::detail
