// Downloads are saved in the user's Downloads folder under the name the server suggests,
// numbered when that name is taken ("data (1).csv"), and a notice in the window says
// where the file went, or that the download failed or was cancelled.
//
// Who decides: a download that answers a person's press in the window (a click on an
// "Export" link, on a link whose answer is an attachment) starts at once, since the
// click was the decision to save. A page can also start downloads by itself, from
// hidden frames or with scripted clicks, as many as it likes; those are held and the
// window asks, one at a time, whether to save each, and nothing is written until the
// answer is Save. How a download is held depends on whether it can be fetched again:
// a plain GET over HTTP is cancelled at once and fetched again on Save, because a
// download left waiting keeps its connection, and with six of them to one server the
// engine would send none of the page's later requests; a page's own blob or a form's
// POST might not be there a second time, so it waits in the engine with its
// destination undecided, which the engine allows.
//
// Why no save dialog for the downloads a person asked for: the pages behind this window
// are a research tool's, and their downloads are exports that the user has just asked
// for with a click of their own. A dialog for each would ask again what the click said,
// and on the desktop's own terms the Downloads folder is where such files are looked
// for. The notice names the file and offers to open the folder, so the user learns
// where it went and can move it.
//
// Why a folder of its own while the bytes arrive: when the engine picks the place itself,
// it writes to the suggested name in the Downloads folder (the home folder when none is
// set), refuses to overwrite an existing file, and on that failure removes the
// destination, which is the user's existing file. So the engine is only ever given a
// path in a fresh folder that this code made (mkdtemp), inside the Downloads folder so
// that the finished file moves into place on the same file system. The move never
// replaces anything: renameat2 with RENAME_NOREPLACE, or link() where the file system
// lacks it, both fail on an existing name, and the next number is tried. A download
// that does not finish (failed, cancelled, or still running when the application ends)
// leaves nothing behind: the engine's partial file and the folder are removed, and they
// were never anyone else's.
#include "downloads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notices.hpp"
#include "rendering.hpp"
#include "toolkit.hpp"
#include "user_input.hpp"

namespace shell::detail {
namespace {

// How many numbered names are tried before the download is reported as failed.
constexpr unsigned MAX_NAME_ATTEMPTS = 1000;

// The engine opens a download's file under its destination's name with this added
// while the bytes arrive ("File name too long" otherwise); a name must leave room for it.
constexpr std::string_view ENGINE_SUFFIX = ".wkdownload";

// How long a notice that needs nothing more of the user (a file saved, a download the
// user cancelled) stays before it fades; a failure stays until the user closes it.
constexpr unsigned FADE_AFTER_MS = 6000;

// How often the size so far is shown anew while a download runs.
constexpr gint64 PROGRESS_EVERY_US = gint64{250} * 1000;

// How long the file manager has to answer before the folder is opened without it.
constexpr int FILE_MANAGER_TIMEOUT_MS = 5000;

// How long the end of the application waits for the engine to confirm that the
// downloads it cancelled have stopped writing.
constexpr gint64 END_WAIT_US = gint64{3} * G_USEC_PER_SEC;

// Keys of the data left on the engine's objects.
constexpr const char* REGISTRY_KEY = "shell-downloads";
constexpr const char* JOB_KEY = "shell-download-job";
constexpr const char* DEFERRED_KEY = "shell-download-deferred-notice";
constexpr const char* APPROVED_KEY = "shell-download-approved";

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// The user's Downloads folder from their XDG directories, or the home folder when
// none is set (as the desktop's own file dialogs do).
std::string downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return folder != nullptr ? folder : g_get_home_dir();
}

// How the folder is named in a notice: its own name, which is what a file manager shows.
std::string folder_display_name(const std::string& folder) {
  if (folder == g_get_home_dir()) return "your home folder";
  char* base = g_path_get_basename(folder.c_str());
  std::string name = base;
  g_free(base);
  return name;
}

// The longest name a download may have in `folder`: the file system's limit, less room
// for the engine's suffix while it writes and for our highest number when the name is
// taken.
std::size_t name_limit(const std::string& folder) {
  long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  const std::size_t room = ENGINE_SUFFIX.size() + numbered_file_name("", MAX_NAME_ATTEMPTS - 1).size();
  const auto bytes = static_cast<std::size_t>(limit);
  return bytes > room + 1 ? bytes - room : 1;
}

// The window that shows `view`, if it is in one.
GtkWindow* window_of(WebKitWebView* view) { return toolkit::window_of(GTK_WIDGET(view)); }

struct Downloads;

// One download from its start to its end. The registry owns it, and forgets it when the
// engine reports the end ("finished" follows "failed" too) or the application ends.
struct DownloadJob {
  Downloads* owner = nullptr;
  GObjectPtr<WebKitDownload> download;
  std::string name;           // the safe, fitted form of the suggested name
  std::string folder;         // where the file is to be saved
  std::string staging;        // the folder of our own that the engine writes into
  std::string staged;         // the engine's file in it
  std::string failure;        // why it failed, "" while it has not
  bool press_looked_for = false;
  bool by_person = false;  // the answer to a person's press in its window
  bool held = false;       // kept waiting, undecided, for the user's answer
  bool refused = false;    // the user chose not to save it, or nobody could be asked
  bool ending = false;     // cancelled because the application ends
  bool cancel_asked = false;
  bool cancelled = false;
  unsigned notice = 0;           // the notice that shows its progress, 0 for none
  gint64 progress_shown_at = 0;  // monotonic time of the last progress shown
  bool progress_pending = false;  // a newer size waits to be shown

  // The view of the page that started the download; the engine forgets a view that
  // has gone.
  WebKitWebView* view() const { return webkit_download_get_web_view(download.get()); }

  // Asks the engine to stop, once: a second cancellation of the same download crashes
  // the engine (seen with a download whose destination was still undecided).
  void cancel() {
    if (std::exchange(cancel_asked, true)) return;
    webkit_download_cancel(download.get());
  }

  // The window of the page that started the download, if it still exists.
  GtkWindow* window() const {
    WebKitWebView* page = view();
    return page != nullptr ? window_of(page) : nullptr;
  }

  // Removes the staging folder with whatever the engine wrote in it (its file, under
  // the final name or with the engine's suffix); the folder was never anyone else's.
  void remove_staging() {
    if (staging.empty()) return;
    if (DIR* dir = ::opendir(staging.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
      ::closedir(dir);
    }
    (void)::rmdir(staging.c_str());
    staged.clear();
    staging.clear();
  }
};

// A download that waits for the user's answer in the window it came from.
struct HeldDownload {
  std::uint64_t id = 0;
  std::string name;
  std::string folder;
  std::unique_ptr<GObjectWeak<WebKitWebView>> view;  // a GWeakRef must not move
  std::string uri;                                   // fetched again on Save, when `waiting` is empty
  GObjectPtr<WebKitDownload> waiting;                // the engine's download, kept undecided
};

// Every download of one application's network session, in the order they started,
// and those that wait for an answer, in the order they came.
struct Downloads {
  std::weak_ptr<AppCore> app;
  std::list<std::unique_ptr<DownloadJob>> jobs;
  std::list<HeldDownload> held;
  std::uint64_t last_held = 0;
  bool approving = false;                                 // a download the user said to save is being fetched again
  bool quit_confirmed = false;                            // the user chose Quit although a download ran
  std::unique_ptr<GObjectWeak<GtkWindow>> quit_question;  // the question on show, if any

  ~Downloads() {
    held.clear();
    while (!jobs.empty()) forget(*jobs.front());
  }

  void forget(DownloadJob& job) {
    WebKitDownload* download = job.download.get();
    g_signal_handlers_disconnect_by_data(download, &job);
    g_object_set_data(G_OBJECT(download), JOB_KEY, nullptr);
    jobs.remove_if([&](const auto& entry) { return entry.get() == &job; });
  }

  std::vector<HeldDownload*> held_in(WebKitWebView* view) {
    std::vector<HeldDownload*> found;
    for (auto& entry : held) {
      if (entry.view->lock().get() == view) found.push_back(&entry);
    }
    return found;
  }
};

DownloadJob* job_of(WebKitDownload* download) {
  return static_cast<DownloadJob*>(g_object_get_data(G_OBJECT(download), JOB_KEY));
}

// Whether the download answers a press of a person's in the window it came from. Each
// press answers one download only, so a page cannot hang a hundred on one click.
void look_for_press(DownloadJob& job) {
  if (job.press_looked_for) return;
  WebKitWebView* view = job.view();
  auto app = job.owner->app.lock();
  if (view == nullptr || !app) return;
  job.press_looked_for = true;
  std::shared_ptr<WindowCore> window;
  {
    std::lock_guard lock(app->mutex);
    for (const auto& candidate : app->windows) {
      if (candidate->view.get() == view) window = candidate;
    }
  }
  job.by_person = window && take_user_input(*window);
}

// A notice that waits while the window asks about a held download.
struct DeferredNotice {
  std::string text;
  std::vector<NoticeAction> actions;
  unsigned fade_after_ms = 0;
};

// Tells the user about a download in its window. While the window asks about a held
// download, the question stays on show, and the latest of these notices follows when
// the last question has been answered. The notice's id goes to the job, for its
// progress; it is 0 while the notice waits.
void notify(DownloadJob& job, const std::string& text, std::vector<NoticeAction> actions = {},
            unsigned fade_after_ms = 0) {
  job.notice = 0;
  WebKitWebView* view = job.view();
  GtkWindow* window = job.window();
  if (view == nullptr || window == nullptr) return;
  if (!job.owner->held_in(view).empty()) {
    g_object_set_data_full(G_OBJECT(view), DEFERRED_KEY, new DeferredNotice{text, std::move(actions), fade_after_ms},
                           [](gpointer data) { delete static_cast<DeferredNotice*>(data); });
    return;
  }
  // A newer notice makes one that waited stale.
  g_object_set_data(G_OBJECT(view), DEFERRED_KEY, nullptr);
  job.notice = show_notice(window, text, std::move(actions), true, fade_after_ms);
}

// "Downloading data.csv… 4.1 kB of 1.0 MB", or without the total when the server did
// not announce one.
std::string progress_text(const DownloadJob& job) {
  WebKitDownload* download = job.download.get();
  std::string text = "Downloading " + job.name + "\xE2\x80\xA6";
  const guint64 received = webkit_download_get_received_data_length(download);
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 total = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
  if (received == 0 && total == 0) return text;
  char* so_far = g_format_size(received);
  text += std::string(" ") + so_far;
  g_free(so_far);
  if (total != 0) {
    char* whole = g_format_size(total);
    text += std::string(" of ") + whole;
    g_free(whole);
  }
  return text;
}

void show_deferred(WebKitWebView* view) {
  auto* deferred = static_cast<DeferredNotice*>(g_object_steal_data(G_OBJECT(view), DEFERRED_KEY));
  if (deferred == nullptr) return;
  std::unique_ptr<DeferredNotice> owned(deferred);
  if (GtkWindow* window = window_of(view)) {
    show_notice(window, owned->text, std::move(owned->actions), true, owned->fade_after_ms);
  }
}

// Moves the finished file to the first free name in the folder. Returns the name it got.
std::expected<std::string, std::string> move_into_place(const DownloadJob& job) {
  for (unsigned attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    std::string name = numbered_file_name(job.name, attempt);
    char* target = g_build_filename(job.folder.c_str(), name.c_str(), nullptr);
    std::string path = target;
    g_free(target);
    int result = ::renameat2(AT_FDCWD, job.staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot rename without replacing; a hard link cannot replace
      // either, and the staged name is removed afterwards.
      result = ::link(job.staged.c_str(), path.c_str());
      if (result == 0) (void)::unlink(job.staged.c_str());
    }
    if (result == 0) return name;
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(std::string("every name up to ") + numbered_file_name(job.name, MAX_NAME_ATTEMPTS - 1) +
                         " is taken");
}

// Where Open Folder was asked, carried through the asynchronous calls.
struct FolderRequest {
  GObjectWeak<GtkWindow> window;  // may close before an answer comes
  std::string folder;
  std::string file;

  explicit FolderRequest(GtkWindow* parent) : window(parent) {}
};

void on_folder_shown_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FolderRequest> request(static_cast<FolderRequest*>(data));
  GError* error = nullptr;
  const bool shown = g_app_info_launch_default_for_uri_finish(result, &error) != FALSE;
  g_clear_error(&error);
  if (shown) return;
  // Nothing on this desktop opens folders: the user is at least told where to look.
  if (auto window = request->window.lock()) {
    show_notice(window.get(),
                "No file manager could open " + request->folder + "; the file is there as " + request->file);
  }
}

// The folder by itself, through the desktop's handler for folders.
void open_folder_alone(std::unique_ptr<FolderRequest> request) {
  auto window = request->window.lock();
  if (!window) return;
  char* uri = g_filename_to_uri(request->folder.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  GAppLaunchContext* context =
      G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window.get()))));
  // What the shell set in its own environment for its rendering is not the user's
  // setting, and must not reach the file manager.
  for (const std::string& name : variables_set_for_rendering()) g_app_launch_context_unsetenv(context, name.c_str());
  g_app_info_launch_default_for_uri_async(uri, context, nullptr, on_folder_shown_cb, request.release());
  g_object_unref(context);
  g_free(uri);
}

void on_items_shown_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FolderRequest> request(static_cast<FolderRequest*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  open_folder_alone(std::move(request));
}

void on_session_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FolderRequest> request(static_cast<FolderRequest*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  g_clear_error(&error);
  char* uri = bus != nullptr ? g_filename_to_uri(request->file.c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    if (bus != nullptr) g_object_unref(bus);
    open_folder_alone(std::move(request));
    return;
  }
  const char* items[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, FILE_MANAGER_TIMEOUT_MS, nullptr, on_items_shown_cb,
                         request.release());
  g_free(uri);
  g_object_unref(bus);
}

// Shows `file` selected in the user's file manager, through the desktop's interface
// for it on the session bus, which the common file managers offer; the folder alone
// through the desktop's handler where none answers; and a word in the window when
// nothing opens folders at all. All of it asynchronous: a file manager that starts
// slowly must not hold up the window.
void open_folder(GtkWindow* window, const std::string& folder, const std::string& file) {
  if (window == nullptr) return;
  auto request = std::make_unique<FolderRequest>(window);
  request->folder = folder;
  request->file = file;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus_cb, request.release());
}

// Lets the download go on into a staging folder of its own.
void start(DownloadJob& job) {
  WebKitDownload* download = job.download.get();
  if (g_mkdir_with_parents(job.folder.c_str(), 0755) != 0) {
    job.failure = "cannot create " + job.folder + ": " + os_error_text(errno);
    job.cancel();
    return;
  }
  char* pattern = g_build_filename(job.folder.c_str(), ".download-XXXXXX", nullptr);
  if (::mkdtemp(pattern) == nullptr) {
    job.failure = "cannot write to " + job.folder + ": " + os_error_text(errno);
    g_free(pattern);
    job.cancel();
    return;
  }
  job.staging = pattern;
  g_free(pattern);
  char* staged = g_build_filename(job.staging.c_str(), job.name.c_str(), nullptr);
  job.staged = staged;
  g_free(staged);
  // Nothing exists in the fresh folder, so this only guards against the unexpected.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, job.staged.c_str());
  // The notice may outlive the download, so it holds the download weakly.
  auto weak = std::make_shared<GObjectWeak<WebKitDownload>>(download);
  notify(job, progress_text(job),
         {{"Cancel",
           [weak] {
             auto target = weak->lock();
             if (DownloadJob* running = target ? job_of(target.get()) : nullptr) running->cancel();
           },
           false}});
}

void answer(WebSession* session, std::uint64_t id, bool save);

// Asks in `view`'s window about the first download held there, saying how many more
// wait. False when none is held.
bool ask(Downloads& owner, WebKitWebView* view) {
  auto held = owner.held_in(view);
  if (held.empty()) return false;
  const HeldDownload& first = *held.front();
  GtkWindow* window = window_of(view);
  if (window == nullptr) return true;
  std::string text = "Save " + first.name + " to " + folder_display_name(first.folder) + "?";
  if (held.size() > 1) text += " (" + std::to_string(held.size() - 1) + " more waiting)";
  // The buttons may outlive the session, so they find it again through a weak reference.
  auto weak = std::make_shared<GObjectWeak<WebSession>>(session_of(view));
  const std::uint64_t id = first.id;
  auto on = [weak, id](bool save) {
    return [weak, id, save] {
      if (auto target = weak->lock()) answer(target.get(), id, save);
    };
  };
  show_notice(window, text, {{"Save", on(true), true}, {"Don't Save", on(false), true}}, false);
  return true;
}

// Fetches a held download again, now that the user has said to save it.
void fetch_again(Downloads& owner, WebKitWebView* view, const std::string& uri) {
  owner.approving = true;
  WebKitDownload* download = webkit_web_view_download_uri(view, uri.c_str());
  owner.approving = false;
  if (DownloadJob* job = job_of(download)) {
    job->press_looked_for = true;
    job->by_person = true;
  } else {
    g_object_set_data(G_OBJECT(download), APPROVED_KEY, GINT_TO_POINTER(1));
  }
  g_object_unref(download);
}

void answer(WebSession* session, std::uint64_t id, bool save) {
  auto* owner = static_cast<Downloads*>(g_object_get_data(G_OBJECT(session), REGISTRY_KEY));
  if (owner == nullptr) return;
  auto found = std::find_if(owner->held.begin(), owner->held.end(), [&](const auto& entry) { return entry.id == id; });
  if (found == owner->held.end()) return;
  HeldDownload entry = std::move(*found);
  owner->held.erase(found);
  auto view = entry.view->lock();
  if (entry.waiting) {
    if (DownloadJob* job = job_of(entry.waiting.get())) {
      job->held = false;
      if (save) {
        start(*job);
      } else {
        job->refused = true;
        job->cancel();
      }
    }
  } else if (save && view) {
    fetch_again(*owner, view.get(), entry.uri);
  }
  if (view && !ask(*owner, view.get())) show_deferred(view.get());
}

// Whether a held download can be let go of and fetched again on Save: a plain GET over
// HTTP can; a form's POST, or a page's own blob, might not be there a second time.
bool can_fetch_again(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return false;
  // Lower case and interned: nothing to free.
  const char* scheme = g_uri_peek_scheme(uri);
  const bool http = scheme != nullptr && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
  const char* method = webkit_uri_request_get_http_method(request);
  return http && (method == nullptr || std::strcmp(method, "GET") == 0);
}

gboolean on_decide_destination_cb(WebKitDownload* download, const char* suggested, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  job.folder = downloads_folder();
  job.name = fitted_file_name(safe_file_name(suggested != nullptr ? suggested : ""), name_limit(job.folder));
  look_for_press(job);
  if (job.by_person) {
    start(job);
    return TRUE;
  }
  WebKitWebView* view = job.view();
  if (view == nullptr) {
    // No window is left to ask in.
    job.refused = true;
    job.cancel();
    return TRUE;
  }
  Downloads& owner = *job.owner;
  HeldDownload& entry = owner.held.emplace_back();
  entry.id = ++owner.last_held;
  entry.name = job.name;
  entry.folder = job.folder;
  entry.view = std::make_unique<GObjectWeak<WebKitWebView>>(view);
  if (can_fetch_again(download)) {
    // Kept waiting, the download would keep its connection, and the engine opens only
    // a few to one server: six held downloads would stall every later request of the
    // page. So it is let go of, and fetched again if the user says Save.
    entry.uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    job.refused = true;
    job.cancel();
  } else {
    // Returning TRUE without a destination keeps the engine waiting: it writes nothing
    // until the answer sets one or cancels the download.
    entry.waiting = GObjectPtr<WebKitDownload>::share(download);
    job.held = true;
  }
  ask(owner, view);
  return TRUE;
}

void on_failed_cb(WebKitDownload*, GError* error, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER) && job.failure.empty()) {
    job.cancelled = true;
  } else if (job.failure.empty()) {
    job.failure = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
}

// The engine reports a download whose connection closed early as finished; the length
// the server announced tells a whole file from a truncated one.
std::string truncation(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 announced = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
  const guint64 received = webkit_download_get_received_data_length(download);
  if (announced == 0 || received >= announced) return {};
  return "the connection closed after " + std::to_string(received) + " of " + std::to_string(announced) + " bytes";
}

// Saves the finished file or removes what is left of it, and tells the user.
void conclude(DownloadJob& job) {
  WebKitDownload* download = job.download.get();
  if (!job.cancelled && job.failure.empty()) job.failure = truncation(download);
  std::string name = job.name.empty() ? "file" : job.name;
  if (job.refused || job.ending) {
    // The user said no, or nobody is left to tell.
    job.remove_staging();
    return;
  }
  if (job.cancelled) {
    job.remove_staging();
    notify(job, "Download of " + name + " cancelled", {}, FADE_AFTER_MS);
    return;
  }
  if (job.failure.empty()) {
    auto saved = move_into_place(job);
    if (saved) {
      job.remove_staging();
      std::string folder = job.folder;
      char* path = g_build_filename(folder.c_str(), saved->c_str(), nullptr);
      std::string file = path;
      g_free(path);
      // A weak reference, as the window may close before the button is clicked.
      auto weak_window = std::make_shared<GObjectWeak<GtkWindow>>(job.window());
      notify(job, "Saved " + *saved + " to " + folder_display_name(folder),
             {{"Open Folder", [weak_window, folder, file] { open_folder(weak_window->lock().get(), folder, file); },
               true}},
             FADE_AFTER_MS);
      return;
    }
    job.failure = saved.error();
  }
  job.remove_staging();
  notify(job, "Download of " + name + " failed: " + job.failure);
}

void show_progress(DownloadJob& job) {
  job.progress_shown_at = g_get_monotonic_time();
  if (job.notice == 0 || job.cancel_asked) return;
  if (GtkWindow* window = job.window()) update_notice(window, job.notice, progress_text(job));
}

void on_received_data_cb(WebKitDownload* download, guint64, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  if (job.notice == 0 || job.cancel_asked || job.progress_pending) return;
  // The engine reports every few kilobytes; the text changes a few times a second. What
  // arrives between two changes is shown at the next one, even when it is the last that
  // arrives for a while (a server that stalls), so the size shown is never stale.
  const gint64 due = job.progress_shown_at + PROGRESS_EVERY_US - g_get_monotonic_time();
  if (due <= 0) {
    show_progress(job);
    return;
  }
  job.progress_pending = true;
  auto* weak = new GObjectWeak<WebKitDownload>(download);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(due / 1000) + 1,
      [](gpointer target) {
        auto later = static_cast<GObjectWeak<WebKitDownload>*>(target)->lock();
        if (DownloadJob* running = later ? job_of(later.get()) : nullptr) {
          running->progress_pending = false;
          show_progress(*running);
        }
        return gboolean(G_SOURCE_REMOVE);
      },
      weak, [](gpointer target) { delete static_cast<GObjectWeak<WebKitDownload>*>(target); });
}

void on_finished_cb(WebKitDownload*, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  Downloads& owner = *job.owner;
  WebKitWebView* view = job.view();
  const bool was_held = std::exchange(job.held, false);
  conclude(job);
  if (was_held) {
    // A held download that ended by itself no longer waits for an answer.
    WebKitDownload* download = job.download.get();
    owner.held.remove_if([&](const auto& entry) { return entry.waiting.get() == download; });
  }
  owner.forget(job);
  if (was_held && view != nullptr && !ask(owner, view)) show_deferred(view);
}

void on_download_started_cb(WebSession*, WebKitDownload* download, gpointer data) {
  auto& owner = *static_cast<Downloads*>(data);
  auto& job = *owner.jobs.emplace_back(std::make_unique<DownloadJob>());
  job.owner = &owner;
  job.download = GObjectPtr<WebKitDownload>::share(download);
  g_object_set_data(G_OBJECT(download), JOB_KEY, &job);
  if (owner.approving || g_object_get_data(G_OBJECT(download), APPROVED_KEY) != nullptr) {
    // Fetched again on the user's Save.
    job.press_looked_for = true;
    job.by_person = true;
  }
  // The press is taken as early as the download is known, so that a slow server's
  // answer to a click still counts as that click's.
  look_for_press(job);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination_cb), &job);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed_cb), &job);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data_cb), &job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished_cb), &job);
}

}  // namespace

void watch_downloads(AppCore& app) {
  auto* owner = new Downloads;
  owner->app = app.self;
  // The registry lives as long as the session whose downloads it keeps.
  g_object_set_data_full(G_OBJECT(app.session.get()), REGISTRY_KEY, owner,
                         [](gpointer data) { delete static_cast<Downloads*>(data); });
  app.connections.emplace_back(app.session.get(), "download-started", G_CALLBACK(on_download_started_cb), owner,
                               nullptr);
}

void end_downloads(AppCore& app) {
  if (!app.session) return;
  auto* owner = static_cast<Downloads*>(g_object_get_data(G_OBJECT(app.session.get()), REGISTRY_KEY));
  if (owner == nullptr) return;
  owner->held.clear();
  if (owner->jobs.empty()) return;
  std::vector<GObjectPtr<WebKitDownload>> running;
  for (const auto& job : owner->jobs) running.push_back(GObjectPtr<WebKitDownload>::share(job->download.get()));
  for (const auto& download : running) {
    if (DownloadJob* job = job_of(download.get())) {
      job->ending = true;
      job->held = false;
      job->cancel();
    }
  }
  // The engine confirms a cancellation once its network process has stopped writing
  // and removed its own partial file; what is left is removed after that, so that
  // nothing is written into a folder after it has gone. The loop has ended, so the
  // confirmations are waited for here, with a timer to wake the wait.
  const gint64 deadline = g_get_monotonic_time() + END_WAIT_US;
  const guint wake = g_timeout_add(50, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (!owner->jobs.empty() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  // An engine that did not answer in time (its network process gone, say) has its
  // files removed all the same.
  while (!owner->jobs.empty()) {
    DownloadJob& job = *owner->jobs.front();
    job.remove_staging();
    owner->forget(job);
  }
}

namespace {

// Whether a download is being written: ending the application now would lose it.
bool downloads_running(AppCore& app) {
  if (!app.session) return false;
  auto* owner = static_cast<Downloads*>(g_object_get_data(G_OBJECT(app.session.get()), REGISTRY_KEY));
  if (owner == nullptr) return false;
  // A held download has written nothing and a refused one is on its way out; what is
  // still arriving is what a close would lose.
  return std::ranges::any_of(owner->jobs, [](const auto& job) {
    return !job->held && !job->refused && !job->cancel_asked && !job->staging.empty();
  });
}


// What the answer to "Quit anyway?" needs; the window or the session may be gone by then.
struct QuitQuestion {
  GObjectWeak<GtkWindow> window;
  GObjectWeak<WebSession> session;

  QuitQuestion(GtkWindow* parent, WebSession* downloads) : window(parent), session(downloads) {}
};

// The question is freed with the handler's connection, so also when the dialog goes
// unanswered with its window.
void on_quit_answer_cb(GtkDialog* dialog, int response, gpointer data) {
  auto& question = *static_cast<QuitQuestion*>(data);
  auto window = question.window.lock();
  auto session = question.session.lock();
  toolkit::destroy_window(GTK_WINDOW(dialog));
  auto* owner = session ? static_cast<Downloads*>(g_object_get_data(G_OBJECT(session.get()), REGISTRY_KEY)) : nullptr;
  if (owner != nullptr) owner->quit_question.reset();
  if (response != GTK_RESPONSE_ACCEPT || owner == nullptr || !window) return;
  owner->quit_confirmed = true;
  gtk_window_close(window.get());
}

}  // namespace

bool close_waits_for_download_answer(const LiveWindow& live) {
  AppCore& app = *live.app;
  GtkWindow* window = live.window->window.get();
  if (window == nullptr || !app.session) return false;
  auto* owner = static_cast<Downloads*>(g_object_get_data(G_OBJECT(app.session.get()), REGISTRY_KEY));
  if (owner == nullptr || owner->quit_confirmed || !downloads_running(app)) return false;
  {
    std::lock_guard lock(app.mutex);
    const auto open =
        std::ranges::count_if(app.windows, [](const auto& each) { return each->window.get() != nullptr; });
    if (open > 1) return false;
  }
  if (auto asking = owner->quit_question ? owner->quit_question->lock() : GObjectPtr<GtkWindow>()) {
    gtk_window_present(asking.get());
    return true;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "A download is still running. Quit anyway?");
  // Titled with the application's name, as its script dialogs are.
  gtk_window_set_title(GTK_WINDOW(dialog), app.package.product_name.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_ACCEPT);
  // Return keeps the download: losing it takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_quit_answer_cb), new QuitQuestion(window, app.session.get()),
      [](gpointer data, GClosure*) { delete static_cast<QuitQuestion*>(data); }, GConnectFlags{});
  owner->quit_question = std::make_unique<GObjectWeak<GtkWindow>>(GTK_WINDOW(dialog));
  gtk_window_present(GTK_WINDOW(dialog));
  return true;
}

std::string numbered_file_name(const std::string& name, unsigned attempt) {
  if (attempt == 0) return name;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(attempt) + ")" + name.substr(dot);
}

std::string safe_file_name(const std::string& suggested) {
  // The engine hands over UTF-8; a stray byte from a server becomes U+FFFD, so that
  // the name can be cut by characters and shown.
  char* valid = g_utf8_make_valid(suggested.c_str(), static_cast<gssize>(suggested.size()));
  std::string name = valid;
  g_free(valid);
  if (std::size_t slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  while (!clean.empty() && clean.front() == '.') clean.erase(0, 1);
  return clean.empty() ? "download" : clean;
}

std::string fitted_file_name(const std::string& name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  // An extension is the short tail after the last dot; a long one is part of the name
  // ("minutes.of-the-meeting-about-the-quarterly-review").
  constexpr std::size_t LONGEST_EXTENSION = 16;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > LONGEST_EXTENSION ||
      name.size() - dot >= max_bytes) {
    dot = name.size();
  }
  const std::string extension = name.substr(dot);
  std::size_t cut = max_bytes - extension.size();
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string stem = name.substr(0, cut);
  // A cut that ends in a space or a dot leaves a name that looks broken.
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  if (stem.empty()) stem = "download";
  return stem + extension;
}

}  // namespace shell::detail
