// Downloads are saved in the user's Downloads folder under the name the server suggests,
// numbered when that name is taken ("data (1).csv"), and a notice in the window says
// where the file went, or that the download failed or was cancelled.
//
// Why no save dialog: the pages behind this window are a research tool's, and their
// downloads are exports that the user has just asked for with a click of their own. A
// dialog for each would ask again what the click said, and on the desktop's own terms
// the Downloads folder is where such files are looked for. The notice names the file
// and offers to open the folder, so the user learns where it went and can move it.
//
// Why a folder of its own while the bytes arrive: when the engine picks the place itself,
// it writes to the suggested name in the Downloads folder (the home folder when none is
// set), refuses to overwrite an existing file, and on that failure removes the
// destination, which is the user's existing file. So the engine is only ever given a
// path in a fresh folder that this code made (mkdtemp), inside the Downloads folder so
// that the finished file moves into place on the same file system. The move never
// replaces anything: renameat2 with RENAME_NOREPLACE, or link() where the file system
// lacks it, both fail on an existing name, and the next number is tried. A failed or
// cancelled download leaves nothing behind: the engine's partial file and the folder
// are removed, and they were never anyone else's.
#include "downloads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "notices.hpp"

namespace shell::detail {
namespace {

// How many numbered names are tried before the download is reported as failed.
constexpr unsigned MAX_NAME_ATTEMPTS = 1000;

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

// One download from its start to its end. It owns a reference to the download and its
// handlers, and frees itself when the engine reports the end ("finished" follows
// "failed" too).
struct DownloadJob {
  GObjectPtr<WebKitDownload> download;
  std::string name;           // the safe form of the suggested name
  std::string folder;         // where the file is to be saved
  std::string staging;        // the folder of our own that the engine writes into
  std::string staged;         // the engine's file in it
  std::string failure;        // why it failed, "" while it has not
  bool cancelled = false;

  // The window of the page that started the download, if it still exists.
  GtkWindow* window() const {
    WebKitWebView* view = webkit_download_get_web_view(download.get());
    if (view == nullptr) return nullptr;
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
    return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  }

  // Removes what the engine wrote and the staging folder; both are ours alone.
  void remove_staging() {
    if (!staged.empty()) (void)::unlink(staged.c_str());
    if (!staging.empty()) (void)::rmdir(staging.c_str());
    staged.clear();
    staging.clear();
  }
};

void notify(DownloadJob& job, const std::string& text, std::vector<NoticeAction> actions = {}) {
  if (GtkWindow* window = job.window()) show_notice(window, text, std::move(actions));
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

void open_folder(GtkWindow* window, const std::string& folder) {
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  // The desktop's way of opening a location: its file manager, through the portal
  // where one runs.
  gtk_show_uri(window, uri, GDK_CURRENT_TIME);
  g_free(uri);
}

gboolean on_decide_destination_cb(WebKitDownload* download, const char* suggested, gpointer data) {
  auto& job = *static_cast<DownloadJob*>(data);
  job.name = safe_file_name(suggested != nullptr ? suggested : "");
  job.folder = downloads_folder();
  if (g_mkdir_with_parents(job.folder.c_str(), 0755) != 0) {
    job.failure = "cannot create " + job.folder + ": " + os_error_text(errno);
    webkit_download_cancel(download);
    return TRUE;
  }
  char* pattern = g_build_filename(job.folder.c_str(), ".download-XXXXXX", nullptr);
  if (::mkdtemp(pattern) == nullptr) {
    job.failure = "cannot write to " + job.folder + ": " + os_error_text(errno);
    g_free(pattern);
    webkit_download_cancel(download);
    return TRUE;
  }
  job.staging = pattern;
  g_free(pattern);
  char* staged = g_build_filename(job.staging.c_str(), job.name.c_str(), nullptr);
  job.staged = staged;
  g_free(staged);
  // Nothing exists in the fresh folder, so this only guards against the unexpected.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, job.staged.c_str());
  if (GtkWindow* window = job.window()) {
    // The notice may outlive the download, so it holds the download weakly.
    auto weak = std::make_shared<GObjectWeak<WebKitDownload>>(download);
    show_notice(window, "Downloading " + job.name + "\xE2\x80\xA6",
                                      {{"Cancel",
                                        [weak] {
                                          if (auto target = weak->lock()) webkit_download_cancel(target.get());
                                        },
                                        false}});
  }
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

void on_finished_cb(WebKitDownload* download, gpointer data) {
  std::unique_ptr<DownloadJob> job(static_cast<DownloadJob*>(data));
  g_signal_handlers_disconnect_by_data(job->download.get(), job.get());
  if (!job->cancelled && job->failure.empty()) job->failure = truncation(download);
  std::string name = job->name.empty() ? "file" : job->name;
  if (job->cancelled) {
    job->remove_staging();
    notify(*job, "Download of " + name + " cancelled");
    return;
  }
  if (job->failure.empty()) {
    auto saved = move_into_place(*job);
    if (saved) {
      job->remove_staging();
      std::string folder = job->folder;
      GtkWindow* window = job->window();
      // A weak reference, as the window may close before the button is clicked.
      auto weak_window = std::make_shared<GObjectWeak<GtkWindow>>(window);
      notify(*job, "Saved " + *saved + " to " + folder_display_name(folder),
             {{"Open Folder", [weak_window, folder] { open_folder(weak_window->lock().get(), folder); }, true}});
      return;
    }
    job->failure = saved.error();
  }
  job->remove_staging();
  notify(*job, "Download of " + name + " failed: " + job->failure);
}

void on_download_started_cb(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
  auto* job = new DownloadJob;
  job->download = GObjectPtr<WebKitDownload>::share(download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination_cb), job);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed_cb), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished_cb), job);
}

}  // namespace

void watch_downloads(AppCore& app) {
  app.connections.emplace_back(app.session.get(), "download-started", G_CALLBACK(on_download_started_cb), nullptr,
                               nullptr);
}

std::string numbered_file_name(const std::string& name, unsigned attempt) {
  if (attempt == 0) return name;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(attempt) + ")" + name.substr(dot);
}

std::string safe_file_name(const std::string& suggested) {
  std::string name = suggested;
  if (std::size_t slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  while (!clean.empty() && clean.front() == '.') clean.erase(0, 1);
  return clean.empty() ? "download" : clean;
}

}  // namespace shell::detail
