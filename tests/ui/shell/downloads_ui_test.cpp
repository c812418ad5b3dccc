// Downloads in a real window: a page of a real backend (the fake backend over TCP)
// follows a link to an attachment, and the user's files, the Downloads folder and the
// notice in the window are checked afterwards. Each case runs in a process of its own
// with a home folder of its own, whose Downloads folder is set in user-dirs.dirs as the
// desktop sets it.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "gtk/dispatch.hpp"
#include "gtk/downloads.hpp"
#include "gtk/keys.hpp"
#include "gtk/web_data.hpp"
#include "gtk/notices.hpp"
#include "window_harness.hpp"
#include "shell/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake backend sends as the file, and what the user already had.
const std::string DOWNLOAD_BODY = "id,value\n1,downloaded\n2,bytes\n";
const std::string USERS_OWN = "the user's own data,\nwhich nothing may touch\n";

fs::path home() { return g_get_home_dir(); }
fs::path downloads() { return home() / "Downloads"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry under `folder` (hidden ones and folders included) with its bytes; a
// folder's bytes are "<folder>", and a file of more than a few lines shows its size.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    std::string name = fs::relative(entry.path(), folder).string();
    std::string bytes = entry.is_directory() ? "<folder>" : read_file(entry.path());
    contents[name] = bytes.size() > 200 ? "<" + std::to_string(bytes.size()) + " bytes>" : bytes;
  }
  return contents;
}

// The fake backend as a child process; its port is read from its first line.
class Backend {
 public:
  Backend() {
    const char* argv[] = {FAKE_BACKEND_PATH, nullptr};
    int out = -1;
    GError* error = nullptr;
    gboolean spawned = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                                nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    g_clear_error(&error);
    if (!spawned) return;
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (line.starts_with("TNWK_PORT=")) port_ = std::stoi(line.substr(10));
  }
  ~Backend() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  int port() const { return port_; }

 private:
  GPid pid_ = 0;
  int port_ = 0;
};

shell::Config config_for(int port) {
  shell::Config config;
  config.identifier = "app.tarnwick.downloadtest";
  config.package = {"Download Test", {1, 0, 0, "", ""}, {"tests"}, "download test", "downloadtest"};
  shell::WindowConfig window;
  window.label = "main";
  window.title = "Download Test";
  window.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  window.inner_size = {1000, 700};
  config.windows = {window};
  return config;
}

// Runs `work` on the event loop and waits for it: the toolkit is touched there only.
template <class Work>
auto on_loop(Work work) {
  using Value = decltype(work());
  auto promise = std::make_shared<std::promise<Value>>();
  auto future = promise->get_future();
  shell::detail::post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  return future.get();
}

GtkWindow* test_window() {
  GListModel* toplevels = gtk_window_get_toplevels();
  GtkWindow* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels) && found == nullptr; ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    if (g_strcmp0(gtk_window_get_title(window), "Download Test") == 0) found = window;
    g_object_unref(window);
  }
  return found;
}

std::string notice_text() {
  return on_loop([] {
    GtkWindow* window = test_window();
    return window != nullptr ? shell::detail::shown_notice(window) : std::string();
  });
}

// The button labelled `label` under `widget`, if any.
GtkWidget* find_button(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), label) == 0) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = find_button(child, label)) return found;
  }
  return nullptr;
}

// Waits until the notice starts with `prefix`; returns the last text seen.
std::string wait_for_notice(const std::string& prefix) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    text = notice_text();
    if (text.starts_with(prefix)) break;
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

struct DownloadCase {
  std::string name;
  std::string target;           // what the link points to
  bool existing_file;           // Downloads/data.csv is there before
  bool cancel;                  // the user presses the notice's Cancel while it runs
  std::string notice;           // what the notice says in the end
  std::map<std::string, std::string> after;  // the whole Downloads folder afterwards
};

class Download : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(Download, KeepsTheUsersFilesAndSaysWhatHappened) {
  const DownloadCase& test = GetParam();
  fs::create_directories(downloads());
  if (test.existing_file) std::ofstream(downloads() / "data.csv", std::ios::binary) << USERS_OWN;
  Backend backend;
  ASSERT_GT(backend.port(), 0);

  shell::Builder builder;
  int code = tarnwick::testing::run_with_window(
      std::move(builder), config_for(backend.port()), "main", "location.protocol === 'http:' && document.readyState === 'complete'",
      [&](const shell::AppHandle&, const shell::WindowHandle& window) {
        // A link that the user clicks, as a page's "Export" button is.
        auto clicked = tarnwick::testing::evaluate_sync(
            window, "const a = document.createElement('a'); a.href = '" + test.target +
                        "'; a.textContent = 'Export'; document.body.append(a); a.click(); a.href");
        ASSERT_TRUE(clicked.has_value()) << clicked.error().text;
        if (test.cancel) {
          ASSERT_EQ(wait_for_notice("Downloading data.csv"), "Downloading data.csv\xE2\x80\xA6");
          ASSERT_TRUE(on_loop([] {
            GtkWidget* cancel = find_button(GTK_WIDGET(test_window()), "Cancel");
            if (cancel != nullptr) g_signal_emit_by_name(cancel, "clicked");
            return cancel != nullptr;
          }));
        }
        const std::string notice = wait_for_notice(test.notice);
        EXPECT_TRUE(notice.starts_with(test.notice)) << notice;
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder_contents(downloads()), test.after);
  // Nothing went to the home folder itself, where the engine saves by default.
  EXPECT_FALSE(fs::exists(home() / "data.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Download,
    ::testing::Values(
        DownloadCase{"NoExistingFile", "/download/data.csv", false, false, "Saved data.csv to Downloads",
                     {{"data.csv", DOWNLOAD_BODY}}},
        DownloadCase{"ExistingFileStays", "/download/data.csv", true, false, "Saved data (1).csv to Downloads",
                     {{"data.csv", USERS_OWN}, {"data (1).csv", DOWNLOAD_BODY}}},
        DownloadCase{"ConnectionDropped", "/download-broken/data.csv", true, false, "Download of data.csv failed: ",
                     {{"data.csv", USERS_OWN}}},
        DownloadCase{"Cancelled", "/download-slow/data.csv", true, true, "Download of data.csv cancelled",
                     {{"data.csv", USERS_OWN}}}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

// The small rules behind the cases above, without a window.
TEST(DownloadNames, NumberedNamesKeepTheExtensionLast) {
  struct Case {
    std::string name;
    unsigned attempt;
    std::string expected;
  };
  for (const auto& test : std::vector<Case>{{"data.csv", 0, "data.csv"},
                                            {"data.csv", 1, "data (1).csv"},
                                            {"data.csv", 12, "data (12).csv"},
                                            {"archive.tar.gz", 2, "archive.tar (2).gz"},
                                            {"README", 1, "README (1)"},
                                            {".profile", 1, ".profile (1)"}}) {
    EXPECT_EQ(shell::detail::numbered_file_name(test.name, test.attempt), test.expected) << test.name;
  }
}

TEST(DownloadNames, SuggestedNamesBecomePlainVisibleFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data.csv", "data.csv"},     {"../../.bashrc", "bashrc"}, {"dir/report.pdf", "report.pdf"},
      {"", "download"},             {"..", "download"},          {"a\x01" "b\nc.csv", "abc.csv"},
      {"quarterly data.csv", "quarterly data.csv"}};
  for (const auto& [suggested, expected] : cases) {
    EXPECT_EQ(shell::detail::safe_file_name(suggested), expected) << suggested;
  }
}

TEST(KeptPorts, ANewPortIsAddedUntilTheListIsFullThenTheStorageGoes) {
  using shell::detail::ports_after_use;
  auto kept = ports_after_use({}, 4000);
  EXPECT_EQ(kept.ports, (std::vector<std::uint16_t>{4000}));
  EXPECT_FALSE(kept.clear_storage);
  // A known port moves to the front and clears nothing.
  kept = ports_after_use({5000, 4000, 3000}, 3000);
  EXPECT_EQ(kept.ports, (std::vector<std::uint16_t>{3000, 5000, 4000}));
  EXPECT_FALSE(kept.clear_storage);
  std::vector<std::uint16_t> full;
  for (std::uint16_t port = 1; port <= shell::detail::KEPT_PORTS; ++port) full.push_back(port);
  kept = ports_after_use(full, 1);
  EXPECT_FALSE(kept.clear_storage);
  kept = ports_after_use(full, 9999);
  EXPECT_TRUE(kept.clear_storage);
  EXPECT_EQ(kept.ports, (std::vector<std::uint16_t>{9999}));
  // A list longer than its bound, as stray ports once made it, is trimmed when written.
  std::vector<std::uint16_t> overlong = full;
  overlong.push_back(9000);
  overlong.push_back(9001);
  kept = ports_after_use(overlong, 9001);
  EXPECT_FALSE(kept.clear_storage);
  EXPECT_EQ(kept.ports.size(), shell::detail::KEPT_PORTS);
  EXPECT_EQ(kept.ports.front(), 9001);
}

TEST(ZoomSteps, StepsUpAndDownAndStopsAtTheEnds) {
  using shell::detail::next_zoom_level;
  EXPECT_DOUBLE_EQ(next_zoom_level(1.0, 1), 1.1);
  EXPECT_DOUBLE_EQ(next_zoom_level(1.0, -1), 0.9);
  EXPECT_DOUBLE_EQ(next_zoom_level(1.05, 1), 1.1);  // a level between steps goes to the next one
  EXPECT_DOUBLE_EQ(next_zoom_level(1.05, -1), 1.0);
  EXPECT_DOUBLE_EQ(next_zoom_level(5.0, 1), 5.0);
  EXPECT_DOUBLE_EQ(next_zoom_level(0.3, -1), 0.3);
  EXPECT_DOUBLE_EQ(next_zoom_level(2.5, 0), 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  // A home of its own, set before anything reads the user's folders (GLib reads them
  // once), while this is the only thread.
  char pattern[] = "/tmp/tarnwick-downloads-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const fs::path scratch = pattern;
  fs::create_directories(scratch / ".config");
  std::ofstream(scratch / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  ::setenv("HOME", scratch.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (scratch / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (scratch / ".local/state").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::error_code error;
  fs::remove_all(scratch, error);
  return result;
}
