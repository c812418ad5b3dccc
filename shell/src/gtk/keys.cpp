#include "keys.hpp"

#include <array>
#include <cmath>

#include "../own_file.hpp"
#include "close_question.hpp"
#include "find_bar.hpp"
#include "notices.hpp"
#include "printing.hpp"
#include "run_events.hpp"
#include "toolkit.hpp"
#include "web_data.hpp"

namespace shell::detail {
namespace {

// The zoom steps of the common browsers, so that Ctrl+plus feels the same here.
constexpr std::array<double, 15> ZOOM_STEPS = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 5.0};

// The zoom level is the user's choice for the application as a whole, kept in a file of
// its own in the application's state folder (other state there has files of its own).
constexpr const char* ZOOM_FILE = "zoom.ini";
constexpr const char* ZOOM_GROUP = "zoom";
constexpr const char* ZOOM_KEY = "level";
// The file holds one group with one number; anything much longer is not ours.
constexpr std::size_t MAX_ZOOM_FILE_BYTES = 4096;

// The buttons that a mouse's side buttons are on X11 and Wayland alike.
constexpr guint SIDE_BUTTON_BACK = 8;
constexpr guint SIDE_BUTTON_FORWARD = 9;

std::string zoom_file(const AppCore& app) {
  std::string folder = app_folder(g_get_user_state_dir(), app.identifier);
  char* path = g_build_filename(folder.c_str(), ZOOM_FILE, nullptr);
  std::string result = path;
  g_free(path);
  return result;
}

double saved_zoom_level(AppCore& app) {
  const std::string path = zoom_file(app);
  // Whatever stands at the path, the window opens at once, at the original size; the
  // next change of the zoom level replaces it with a file of ours.
  auto text = read_own_file(path, MAX_ZOOM_FILE_BYTES);
  if (!text) {
    warn(app, "zoom level ignored", path + ": " + text.error().text);
    return 1.0;
  }
  if (!*text) return 1.0;
  GKeyFile* file = g_key_file_new();
  double level = 1.0;
  if (g_key_file_load_from_data(file, (*text)->data(), (*text)->size(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    double saved = g_key_file_get_double(file, ZOOM_GROUP, ZOOM_KEY, &error);
    // A hand-edited or damaged value falls back to the original size.
    if (error == nullptr && saved >= ZOOM_STEPS.front() && saved <= ZOOM_STEPS.back()) level = saved;
    g_clear_error(&error);
  }
  g_key_file_unref(file);
  return level;
}

void save_zoom_level(const AppCore& app, double level) {
  std::string path = zoom_file(app);
  char* folder = g_path_get_dirname(path.c_str());
  (void)g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  GKeyFile* file = g_key_file_new();
  g_key_file_set_double(file, ZOOM_GROUP, ZOOM_KEY, level);
  // Written to a new file and renamed over the old one, so never left half written.
  (void)g_key_file_save_to_file(file, path.c_str(), nullptr);
  g_key_file_unref(file);
}

// What a shortcut does, with the window it belongs to.
struct KeyAction {
  enum class Kind {
    Reload,
    ZoomIn,
    ZoomOut,
    ZoomReset,
    Quit,
    Find,
    FindNext,
    FindPrevious,
    Print,
    FullScreen,
    Escape,
    Back,
    Forward,
    Notice,
  } kind;
  std::weak_ptr<WindowCore> window;
};

// Back and forward within the view's history. The navigation policy keeps Back from
// ever landing on the loading page once the backend's page has been shown.
void go_in_history(WebKitWebView* view, int direction) {
  if (direction < 0 && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  if (direction > 0 && webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
}

// The mouse's side buttons, as in a browser: the first goes back, the second forward.
bool on_side_button(guint button, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || live.app->ended || !live.window->view) return false;
  if (button != SIDE_BUTTON_BACK && button != SIDE_BUTTON_FORWARD) return false;
  go_in_history(live.window->view.get(), button == SIDE_BUTTON_BACK ? -1 : 1);
  return true;
}

bool on_shortcut(gpointer data) {
  const auto& action = *static_cast<const KeyAction*>(data);
  LiveWindow live{action.window.lock(), nullptr};
  if (live.window) live.app = live.window->app.lock();
  if (!live || live.app->ended || !live.window->view) return false;
  WebKitWebView* view = live.window->view.get();
  switch (action.kind) {
    case KeyAction::Kind::Reload:
      webkit_web_view_reload(view);
      return true;
    case KeyAction::Kind::ZoomIn:
    case KeyAction::Kind::ZoomOut:
    case KeyAction::Kind::ZoomReset: {
      int direction = action.kind == KeyAction::Kind::ZoomIn ? 1 : action.kind == KeyAction::Kind::ZoomOut ? -1 : 0;
      double level = next_zoom_level(webkit_web_view_get_zoom_level(view), direction);
      // Every window of the application follows, as the level is kept for all of them.
      std::vector<std::shared_ptr<WindowCore>> windows;
      {
        std::lock_guard lock(live.app->mutex);
        windows = live.app->windows;
      }
      for (const auto& each : windows) {
        if (each->view) webkit_web_view_set_zoom_level(each->view.get(), level);
      }
      save_zoom_level(*live.app, level);
      // A zoom level changed by a slip of the fingers is seen at once, and so is the
      // level reached after several presses.
      flash_message(live.window->window.get(),
                    "Zoom " + std::to_string(static_cast<long>(std::lround(level * 100))) + " %");
      return true;
    }
    case KeyAction::Kind::Find:
      open_find_bar(live.window->window.get());
      return true;
    case KeyAction::Kind::FindNext:
    case KeyAction::Kind::FindPrevious:
      find_again(live.window->window.get(), action.kind == KeyAction::Kind::FindPrevious);
      return true;
    case KeyAction::Kind::Print:
      print_page(*live.window);
      return true;
    case KeyAction::Kind::FullScreen: {
      GtkWindow* window = live.window->window.get();
      if (toolkit::is_fullscreen(window)) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      return true;
    }
    case KeyAction::Kind::Escape: {
      // What Escape closes, nearest first; a key that closes nothing is left alone.
      GtkWindow* window = live.window->window.get();
      if (notice_has_focus(window)) return toggle_notice_focus(window, GTK_WIDGET(view)) ;
      if (close_find_bar(window)) return true;
      if (toolkit::is_fullscreen(window)) {
        gtk_window_unfullscreen(window);
        return true;
      }
      return false;
    }
    case KeyAction::Kind::Notice:
      // The notice lies over the page, outside the page's own order of Tab stops: F6
      // takes the keyboard to its buttons and back, as it moves between a browser's
      // panes.
      return toggle_notice_focus(live.window->window.get(), GTK_WIDGET(view)) ;
    case KeyAction::Kind::Back:
      go_in_history(view, -1);
      return true;
    case KeyAction::Kind::Forward:
      go_in_history(view, 1);
      return true;
    case KeyAction::Kind::Quit: {
      // The same way out as the window manager's close button, window by window, so
      // that the window-event hook sees each close request (and the launcher stops
      // its backend) and may still keep a window open.
      std::vector<std::shared_ptr<WindowCore>> windows;
      {
        std::lock_guard lock(live.app->mutex);
        windows = live.app->windows;
      }
      for (const auto& each : windows) {
        if (each->window) gtk_window_close(each->window.get());
      }
      return true;
    }
  }
  return false;
}

void add_shortcut(GtkWindow* window, bool before_page, const char* triggers, KeyAction::Kind kind,
                  const std::shared_ptr<WindowCore>& core) {
  // What switches something on and off, or opens or ends something, happens once for a
  // key held down; steps (zoom, the next match, history) go on while it is held.
  using Kind = KeyAction::Kind;
  const bool repeats = kind == Kind::ZoomIn || kind == Kind::ZoomOut || kind == Kind::FindNext ||
                       kind == Kind::FindPrevious || kind == Kind::Back || kind == Kind::Forward;
  toolkit::add_shortcut(
      window, before_page, triggers, on_shortcut, new KeyAction{kind, core},
      [](gpointer data) { delete static_cast<KeyAction*>(data); }, repeats);
}

// Script dialogs.

struct OpenDialog {
  WebKitScriptDialog* dialog;  // a reference of our own until it is answered
  GtkEntry* entry = nullptr;   // the answer to a prompt
};

void on_dialog_response_cb(GtkDialog* window, int response, gpointer data) {
  std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(open->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(open->dialog, accepted ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A prompt that is cancelled answers null, which is the engine's default.
      if (accepted) webkit_script_dialog_prompt_set_text(open->dialog, toolkit::entry_text(GTK_WIDGET(open->entry)).c_str());
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  const bool leave = webkit_script_dialog_get_dialog_type(open->dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  webkit_script_dialog_close(open->dialog);
  webkit_script_dialog_unref(open->dialog);
  if (leave) leave_question_answered(gtk_window_get_transient_for(GTK_WINDOW(window)), accepted);
  toolkit::destroy_window(GTK_WINDOW(window));
}

// The engine's own dialogs are titled with the page's address, which tells the user of
// an application nothing; these are titled with the application's name, like the rest
// of its windows.
gboolean on_script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || live.app->ended || !live.window->window) return FALSE;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  const bool leave = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  const char* message = leave ? "Leave this page? Changes you made may not be saved."
                              : webkit_script_dialog_get_message(dialog);
  GtkWidget* window = gtk_message_dialog_new(live.window->window.get(),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             message != nullptr ? message : "");
  gtk_window_set_title(GTK_WINDOW(window), live.app->package.product_name.c_str());
  if (!alert) gtk_dialog_add_button(GTK_DIALOG(window), leave ? "_Stay" : "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(window), leave ? "_Leave" : "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
  auto* open = new OpenDialog{webkit_script_dialog_ref(dialog)};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    toolkit::set_entry_text(entry, webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    toolkit::add_child(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(window)), entry);
    open->entry = GTK_ENTRY(entry);
  }
  g_signal_connect(window, "response", G_CALLBACK(on_dialog_response_cb), open);
  (void)view;
  gtk_window_present(GTK_WINDOW(window));
  return TRUE;
}

}  // namespace

void install_app_keys(AppCore& app, const std::shared_ptr<WindowCore>& window) {
  webkit_web_view_set_zoom_level(window->view.get(), saved_zoom_level(app));
  connect_to_window(window->view.get(), "script-dialog", on_script_dialog_cb, window);

  GtkWindow* gtk_window = window->window.get();
  // The window sees these keys before the web view, which would otherwise take them for
  // the page (Ctrl+R in a text field included, as in a browser).
  add_shortcut(gtk_window, true, "<Control>r|F5", KeyAction::Kind::Reload, window);
  add_shortcut(gtk_window, true, "<Control>plus|<Control><Shift>plus|<Control>equal|<Control>KP_Add",
               KeyAction::Kind::ZoomIn, window);
  add_shortcut(gtk_window, true, "<Control>minus|<Control>KP_Subtract", KeyAction::Kind::ZoomOut, window);
  add_shortcut(gtk_window, true, "<Control>0|<Control>KP_0", KeyAction::Kind::ZoomReset, window);
  add_shortcut(gtk_window, true, "<Control>q", KeyAction::Kind::Quit, window);
  add_shortcut(gtk_window, true, "F11", KeyAction::Kind::FullScreen, window);
  add_shortcut(gtk_window, true, "F6", KeyAction::Kind::Notice, window);
  // The page would take the arrows for scrolling, as browsers keep them from it too.
  add_shortcut(gtk_window, true, "<Alt>Left", KeyAction::Kind::Back, window);
  add_shortcut(gtk_window, true, "<Alt>Right", KeyAction::Kind::Forward, window);

  // Keys that a page may take for itself, as in a browser (Ctrl+F in a grid of its own,
  // Escape in its dialog): the window acts on them only when the page has not.
  add_shortcut(gtk_window, false, "<Control>f", KeyAction::Kind::Find, window);
  add_shortcut(gtk_window, false, "F3|<Control>g", KeyAction::Kind::FindNext, window);
  add_shortcut(gtk_window, false, "<Shift>F3|<Control><Shift>g", KeyAction::Kind::FindPrevious, window);
  add_shortcut(gtk_window, false, "<Control>p", KeyAction::Kind::Print, window);
  add_shortcut(gtk_window, false, "Escape", KeyAction::Kind::Escape, window);

  toolkit::watch_buttons(GTK_WIDGET(window->view.get()), on_side_button, new std::weak_ptr<WindowCore>(window),
                         [](gpointer data) { delete static_cast<std::weak_ptr<WindowCore>*>(data); });
}

double next_zoom_level(double level, int direction) {
  if (direction == 0) return 1.0;
  if (direction > 0) {
    for (double step : ZOOM_STEPS) {
      if (step > level + 1e-6) return step;
    }
    return ZOOM_STEPS.back();
  }
  for (auto step = ZOOM_STEPS.rbegin(); step != ZOOM_STEPS.rend(); ++step) {
    if (*step < level - 1e-6) return *step;
  }
  return ZOOM_STEPS.front();
}

}  // namespace shell::detail
