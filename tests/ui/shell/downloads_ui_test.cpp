// Downloads in a real window: a page of a real backend (the fake backend over TCP)
// follows a link to an attachment, which a person clicks (xdotool, through the X
// server) or the page's own script starts, and the user's files, the Downloads folder
// and the notice in the window are checked afterwards. Each case runs in a process of
// its own with a home folder of its own, whose Downloads folder is set in
// user-dirs.dirs as the desktop sets it.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "gtk/downloads.hpp"
#include "gtk/keys.hpp"
#include "gtk/web_data.hpp"
#include "gtk/notices.hpp"
#include "fake_backend_process.hpp"
#include "key_press.hpp"
#include "toolkit_probe.hpp"
#include "window_harness.hpp"
#include "shell/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::testing;

// Between a size and its unit, as the sizes are written.
const std::string NBSP = "\xC2\xA0";

// What the fake backend sends as the file, and what the user already had.
const std::string DOWNLOAD_BODY = "id,value\n1,downloaded\n2,bytes\n";
const std::string USERS_OWN = "the user's own data,\nwhich nothing may touch\n";

fs::path home() { return g_get_home_dir(); }

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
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

GtkWindow* test_window() { return toplevel_titled("Download Test"); }

std::string notice_text() {
  return on_loop([] {
    GtkWindow* window = test_window();
    return window != nullptr ? shell::detail::shown_notice(window) : std::string();
  });
}

// The button labelled `label` under `widget`, if any.
GtkWidget* find_button(GtkWidget* widget, const char* label) {
  GtkWidget* found = nullptr;
  for_each_widget(widget, [&](GtkWidget* each) {
    if (found == nullptr && GTK_IS_BUTTON(each) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(each)), label) == 0) {
      found = each;
    }
  });
  return found;
}

// Polls `done` until it holds or `timeout` has passed; whether it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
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

// Clicks the middle of the test window's page with the mouse, as a person does.
bool click_page() {
  const char* command =
      "xdotool search --onlyvisible --name '^Download Test$' mousemove --window %1 --sync 500 350 click 1";
  return std::system(command) == 0;
}

// Types `keys` into the test window, as a person does.
bool type_keys(const std::string& keys) {
  const std::string command =
      "xdotool search --onlyvisible --name '^Download Test$' windowfocus --sync key --clearmodifiers " + keys;
  return type_into_window(command, keys);
}

// Covers the page with one link to `target`, which the page's "Export" button stands
// for; a click anywhere on the page follows it.
void put_link_over_page(const shell::WindowHandle& window, const std::string& target,
                        const std::string& on_click = "") {
  auto shown = tarnwick::testing::evaluate_sync(
      window, "const a = document.createElement('a'); a.href = '" + target +
                  "'; a.textContent = 'Export'; a.style.cssText = 'position:fixed;inset:0;display:block';"
                  "a.addEventListener('click', () => {" + on_click + "}); document.body.append(a); a.href");
  ASSERT_TRUE(shown.has_value()) << shown.error().text;
  // Laid out and drawn before the click comes.
  std::this_thread::sleep_for(300ms);
}

// Clicks the notice's button labelled `label`; false when the notice has none.
bool press_notice_button(const char* label) {
  return on_loop([label] {
    GtkWidget* button = find_button(GTK_WIDGET(test_window()), label);
    if (button != nullptr) g_signal_emit_by_name(button, "clicked");
    return button != nullptr;
  });
}

// Waits until the notice matches `pattern` (a whole-text regular expression); returns
// the last text seen and, in `groups`, copies of the match's groups.
std::string wait_for_notice_matching(const std::string& pattern, std::vector<std::string>* groups = nullptr) {
  std::string text;
  const std::regex expression(pattern);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    text = notice_text();
    std::smatch match;
    if (std::regex_match(text, match, expression)) {
      if (groups != nullptr) groups->assign(match.begin(), match.end());
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return text;
}

// Polls the Downloads folder until it holds exactly `expected`; returns what it held last.
std::map<std::string, std::string> wait_for_downloads(const std::map<std::string, std::string>& expected) {
  std::map<std::string, std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = folder_contents(downloads());
    if (seen == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

// True once every button of the notice lies within the window's width; the notice
// slides in, so it is measured until it has settled.
bool wait_until_notice_fits() {
  auto fits = [] {
    return on_loop([] {
      GtkWidget* window = GTK_WIDGET(test_window());
      const auto width = shell::detail::toolkit::allocated_size(window).width;
      bool inside = true;
      for_each_widget(window, [&](GtkWidget* widget) {
        double left = 0;
        double right = 0;
        if (GTK_IS_BUTTON(widget) && horizontal_span(widget, window, &left, &right)) {
          inside = inside && left >= 0 && right <= width;
        }
      });
      return inside;
    });
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fits()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct DownloadCase {
  std::string name;
  std::string target;           // what the link points to
  bool existing_file;           // Downloads/data.csv is there before
  bool cancel;                  // the user presses the notice's Cancel while it runs
  std::string notice;           // what the notice says in the end
  bool fades;                   // that notice goes by itself; a failure stays
  std::map<std::string, std::string> after;  // the whole Downloads folder afterwards
};

class Download : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(Download, KeepsTheUsersFilesAndSaysWhatHappened) {
  const DownloadCase& test = GetParam();
  fs::create_directories(downloads());
  if (test.existing_file) std::ofstream(downloads() / "data.csv", std::ios::binary) << USERS_OWN;
  FakeBackendProcess backend;
  ASSERT_GT(backend.port(), 0);

  shell::Builder builder;
  int code = tarnwick::testing::run_with_window(
      std::move(builder), config_for(backend.port()), "main", "location.protocol === 'http:' && document.readyState === 'complete'",
      [&](const shell::AppHandle&, const shell::WindowHandle& window) {
        // A link that the user clicks, as a page's "Export" button is: the download
        // answers the click, so it starts without a question.
        put_link_over_page(window, test.target);
        ASSERT_TRUE(click_page());
        if (test.cancel) {
          // The notice tells how far the download has come, of the megabyte announced.
          std::vector<std::string> progress;
          const std::string shown = wait_for_notice_matching(
              "Downloading data\\.csv\xE2\x80\xA6 [0-9.]+" + NBSP + "kB of 1\\.[0-9]" + NBSP + "MB", &progress);
          ASSERT_FALSE(progress.empty()) << shown;
          ASSERT_TRUE(on_loop([] {
            GtkWidget* cancel = find_button(GTK_WIDGET(test_window()), "Cancel");
            if (cancel != nullptr) g_signal_emit_by_name(cancel, "clicked");
            return cancel != nullptr;
          }));
        }
        const std::string notice = wait_for_notice(test.notice);
        EXPECT_TRUE(notice.starts_with(test.notice)) << notice;
        // However long the name, the notice's buttons stay inside the window.
        EXPECT_TRUE(wait_until_notice_fits()) << notice;
        if (test.fades) {
          EXPECT_TRUE(wait_for([] { return notice_text().empty(); }, 15s)) << notice;
        } else {
          // Well past the time in which the others go, a failure is still there to be read.
          std::this_thread::sleep_for(10s);
          EXPECT_TRUE(notice_text().starts_with(test.notice)) << notice_text();
        }
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder_contents(downloads()), test.after);
  // Nothing went to the home folder itself, where the engine saves by default.
  EXPECT_FALSE(fs::exists(home() / "data.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Download,
    ::testing::Values(DownloadCase{"NoExistingFile",
                                   "/download/data.csv",
                                   false,
                                   false,
                                   "Saved data.csv to Downloads",
                                   true,
                                   {{"data.csv", DOWNLOAD_BODY}}},
                      DownloadCase{"ExistingFileStays",
                                   "/download/data.csv",
                                   true,
                                   false,
                                   "Saved data (1).csv to Downloads",
                                   true,
                                   {{"data.csv", USERS_OWN}, {"data (1).csv", DOWNLOAD_BODY}}},
                      DownloadCase{"ConnectionDropped",
                                   "/download-broken/data.csv",
                                   true,
                                   false,
                                   "Download of data.csv failed: ",
                                   false,
                                   {{"data.csv", USERS_OWN}}},
                      DownloadCase{"Cancelled",
                                   "/download-slow/data.csv",
                                   true,
                                   true,
                                   "Download of data.csv cancelled",
                                   true,
                                   {{"data.csv", USERS_OWN}}},
                      // 253 bytes of name, more than the file system takes with the engine's suffix:
                      // cut to fit, by whole characters (each "\xC3\xBC" is one), extension kept.
                      DownloadCase{"LongName",
                                   "/download/a" + repeated("%C3%BC", 124) + ".csv",
                                   false,
                                   false,
                                   "Saved a" + repeated("\xC3\xBC", 116) + ".csv to Downloads",
                                   true,
                                   {{"a" + repeated("\xC3\xBC", 116) + ".csv", DOWNLOAD_BODY}}}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

// Starts downloads the way a page can without anyone's click: attachments in hidden
// frames and a scripted click on a download link.
std::string downloads_by_script(const std::vector<std::string>& frames, const std::string& link) {
  std::string script;
  for (const auto& name : frames) {
    script += "{ const f = document.createElement('iframe'); f.style.display = 'none'; f.src = '/download/" + name +
              "'; document.body.append(f); }";
  }
  if (!link.empty()) {
    script += "{ const a = document.createElement('a'); a.href = '/download/" + link +
              "'; a.download = ''; document.body.append(a); a.click(); }";
  }
  return script + "'started'";
}

int run_scenario(const std::function<void(const shell::WindowHandle&)>& scenario) {
  fs::create_directories(downloads());
  FakeBackendProcess backend;
  EXPECT_GT(backend.port(), 0);
  return tarnwick::testing::run_with_window(
      shell::Builder(), config_for(backend.port()), "main",
      "location.protocol === 'http:' && document.readyState === 'complete'",
      [&](const shell::AppHandle&, const shell::WindowHandle& window) { scenario(window); });
}

// What a page starts by itself waits for the user: one question at a time, naming the
// file and how many more wait; nothing is written until the answer is Save, and the
// notices of what was saved meanwhile follow the last answer.
TEST(HeldDownloads, APageCannotSaveFilesWithoutAsking) {
  std::string saved;
  int code = run_scenario([&](const shell::WindowHandle& window) {
    auto started = tarnwick::testing::evaluate_sync(window, downloads_by_script({"one.csv", "two.csv"}, "three.csv"));
    ASSERT_TRUE(started.has_value()) << started.error().text;
    std::vector<std::string> first;
    std::string notice = wait_for_notice_matching(R"(Save (\w+\.csv) to Downloads\? \(2 more waiting\))", &first);
    ASSERT_FALSE(first.empty()) << notice;
    saved = first[1];
    // However long it waits, a held download writes nothing.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(folder_contents(downloads()), (std::map<std::string, std::string>{}));
    ASSERT_TRUE(press_notice_button("Save"));
    std::vector<std::string> second;
    notice = wait_for_notice_matching(R"(Save (\w+\.csv) to Downloads\? \(1 more waiting\))", &second);
    ASSERT_FALSE(second.empty()) << notice;
    EXPECT_NE(second[1], saved);
    // The saved one arrives while the next question waits.
    EXPECT_EQ(wait_for_downloads({{saved, DOWNLOAD_BODY}}),
              (std::map<std::string, std::string>{{saved, DOWNLOAD_BODY}}));
    ASSERT_TRUE(press_notice_button("Don't Save"));
    std::vector<std::string> third;
    notice = wait_for_notice_matching(R"(Save (\w+\.csv) to Downloads\?)", &third);
    ASSERT_FALSE(third.empty()) << notice;
    EXPECT_NE(third[1], saved);
    EXPECT_NE(third[1], second[1]);
    // A question is answered with its buttons, not put aside.
    EXPECT_TRUE(on_loop([] {
      GtkWidget* close = nullptr;
      for_each_widget(GTK_WIDGET(test_window()), [&](GtkWidget* widget) {
        if (GTK_IS_BUTTON(widget) && g_strcmp0(gtk_widget_get_tooltip_text(widget), "Close") == 0) close = widget;
      });
      return close != nullptr && !gtk_widget_get_visible(close);
    }));
    ASSERT_TRUE(press_notice_button("Don't Save"));
    notice = wait_for_notice("Saved " + saved);
    EXPECT_EQ(notice, "Saved " + saved + " to Downloads");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder_contents(downloads()), (std::map<std::string, std::string>{{saved, DOWNLOAD_BODY}}));
  EXPECT_FALSE(fs::exists(home() / "one.csv"));
}

// A download still waiting for an answer when the window closes leaves nothing.
TEST(HeldDownloads, AQuestionLeftOpenAtTheEndSavesNothing) {
  int code = run_scenario([&](const shell::WindowHandle& window) {
    ASSERT_TRUE(tarnwick::testing::evaluate_sync(window, downloads_by_script({"data.csv"}, "")).has_value());
    EXPECT_EQ(wait_for_notice("Save data.csv"), "Save data.csv to Downloads?");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder_contents(downloads()), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(fs::exists(home() / "data.csv"));
}

// A file that the page makes itself (a blob) cannot be fetched again, so it waits in
// the engine, undecided: Save writes it, and one still waiting at the end leaves nothing.
TEST(HeldDownloads, APagesOwnFileWaitsInTheEngine) {
  int code = run_scenario([&](const shell::WindowHandle& window) {
    auto page_saves = [&](const std::string& name) {
      return tarnwick::testing::evaluate_sync(
                 window, "{ const a = document.createElement('a'); a.download = '" + name +
                             "'; a.href = URL.createObjectURL(new Blob(['made by the page: " + name +
                             "'])); document.body.append(a); a.click(); } 1")
          .has_value();
    };
    // The second only once the first is held: a second click before the engine has
    // started the first download takes its place, and a fixed pause between the two is
    // not always enough on a loaded machine.
    ASSERT_TRUE(page_saves("first.txt"));
    EXPECT_EQ(wait_for_notice("Save first.txt"), "Save first.txt to Downloads?");
    ASSERT_TRUE(page_saves("second.txt"));
    std::vector<std::string> first;
    std::string notice = wait_for_notice_matching(R"(Save (\w+\.txt) to Downloads\? \(1 more waiting\))", &first);
    ASSERT_FALSE(first.empty()) << notice;
    const std::string saved = first[1];
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(folder_contents(downloads()), (std::map<std::string, std::string>{}));
    ASSERT_TRUE(press_notice_button("Save"));
    EXPECT_EQ(wait_for_downloads({{saved, "made by the page: " + saved}}),
              (std::map<std::string, std::string>{{saved, "made by the page: " + saved}}));
    notice = wait_for_notice_matching(R"(Save \w+\.txt to Downloads\?)");
    EXPECT_NE(notice, "Save " + saved + " to Downloads?");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder_contents(downloads()).size(), 1u);
}

// One click answers one download: a page that starts another on the same click gets a
// question for it.
TEST(HeldDownloads, OneClickStartsOneDownload) {
  int code = run_scenario([&](const shell::WindowHandle& window) {
    // Later than the link's own navigation, which would stop a frame started before it.
    put_link_over_page(window, "/download/one.csv",
                       "setTimeout(() => {" + downloads_by_script({"two.csv"}, "") + "}, 300)");
    ASSERT_TRUE(click_page());
    std::vector<std::string> held;
    const std::string notice = wait_for_notice_matching(R"(Save (one|two)\.csv to Downloads\?)", &held);
    ASSERT_FALSE(held.empty()) << notice;
    const std::string started = held[1] == "one" ? "two.csv" : "one.csv";
    EXPECT_EQ(wait_for_downloads({{started, DOWNLOAD_BODY}}),
              (std::map<std::string, std::string>{{started, DOWNLOAD_BODY}}));
  });
  EXPECT_EQ(code, 0);
}

// Forty at once, as from a page that loops: one question counts them all, nothing is
// written, and the page's own requests still go through while they wait.
TEST(HeldDownloads, ManyWaitWithoutStallingThePage) {
  int code = run_scenario([&](const shell::WindowHandle& window) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("file" + std::to_string(i) + ".csv");
    ASSERT_TRUE(tarnwick::testing::evaluate_sync(window, downloads_by_script(names, "")).has_value());
    const std::string notice = wait_for_notice_matching(R"(Save file\d+\.csv to Downloads\? \(39 more waiting\))");
    EXPECT_TRUE(notice.ends_with("(39 more waiting)")) << notice;
    const std::string fetch_page =
        "window.answered = 'no'; fetch('/').then(r => { window.answered = 'status ' + r.status; })";
    ASSERT_TRUE(tarnwick::testing::evaluate_sync(window, fetch_page + "; 1").has_value());
    EXPECT_EQ(tarnwick::testing::wait_for_value(window, "window.answered", "\"status 200\""), "\"status 200\"");
    EXPECT_EQ(folder_contents(downloads()), (std::map<std::string, std::string>{}));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(folder_contents(downloads()), (std::map<std::string, std::string>{}));
}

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
      {"quarterly data.csv", "quarterly data.csv"}, {"bad\xFF.csv", "bad\xEF\xBF\xBD.csv"}};
  for (const auto& [suggested, expected] : cases) {
    EXPECT_EQ(shell::detail::safe_file_name(suggested), expected) << suggested;
  }
}

std::string flashed() {
  return on_loop([] {
    GtkWindow* window = test_window();
    return window != nullptr ? shell::detail::flashed_message(window) : std::string();
  });
}

// How Open Folder finds the file's folder on a desktop: a file manager on the session
// bus, only the desktop's handler for folders, or nothing at all.
enum class Desktop { FileManager, FolderHandler, Nothing };

struct OpenFolderCase {
  std::string name;
  Desktop desktop;
  std::string recorded;  // what the file manager or the handler was asked, with HOME for the home folder
  std::string notice;    // what the window says afterwards, when nothing was asked
};

// `text` with each "HOME" made the case's home folder, which is known only once the
// case runs.
std::string with_home(std::string text) {
  for (std::size_t at = text.find("HOME"); at != std::string::npos; at = text.find("HOME", at)) {
    text.replace(at, 4, home().string());
  }
  return text;
}

class OpenFolder : public ::testing::TestWithParam<OpenFolderCase> {};

// The notice of a saved file, reached with the keyboard (F6) and answered with Return,
// shows the file in the file manager, or its folder, or says that nothing could.
TEST_P(OpenFolder, ShowsTheSavedFileOrSaysWhereItIs) {
  const OpenFolderCase& test = GetParam();
  const fs::path record = home() / "opened";
  // The desktop's applications are only the case's own: no folder handler of the
  // machine's answers in its place. Icons, types and settings stay the machine's.
  const fs::path data = home() / "desktop-data";
  fs::create_directories(data);
  for (const char* kept : {"icons", "mime", "glib-2.0", "themes", "fonts"}) {
    std::error_code error;
    fs::create_directory_symlink(fs::path("/usr/share") / kept, data / kept, error);
  }
  ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
  if (test.desktop == Desktop::FolderHandler) {
    const fs::path applications = home() / ".local/share/applications";
    fs::create_directories(applications);
    const fs::path opener = home() / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    std::ofstream(applications / "folder-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folder Opener\nExec=" << opener.string()
        << " %u\nMimeType=inode/directory;\n";
    // The desktop's choice of handler for folders, as its settings write it.
    std::ofstream(home() / ".config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=folder-opener.desktop\n";
  }
  GPid file_manager = 0;
  if (test.desktop == Desktop::FileManager) {
    const char* argv[] = {FAKE_FILE_MANAGER_PATH, record.c_str(), nullptr};
    int out = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                         nullptr, &file_manager, nullptr, &out, nullptr, nullptr));
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    ASSERT_EQ(line, "ready");
  }
  fs::create_directories(downloads());
  FakeBackendProcess backend;
  ASSERT_GT(backend.port(), 0);

  int code = tarnwick::testing::run_with_window(
      shell::Builder(), config_for(backend.port()), "main",
      "location.protocol === 'http:' && document.readyState === 'complete'",
      [&](const shell::AppHandle&, const shell::WindowHandle& window) {
        put_link_over_page(window, "/download/data.csv");
        ASSERT_TRUE(click_page());
        ASSERT_EQ(wait_for_notice("Saved data.csv"), "Saved data.csv to Downloads");
        // F6 takes the keyboard to the notice's first button, Open Folder.
        ASSERT_TRUE(type_keys("F6 Return"));
        if (!test.recorded.empty()) {
          const std::string expected = with_home(test.recorded);
          // A handler is given a local folder as a path or as a file URI, as it likes.
          const auto recorded = [&] {
            std::string text = read_file(record);
            return text.starts_with("file://") ? text.substr(7) : text;
          };
          EXPECT_TRUE(wait_for([&] { return recorded() == expected; }, 20s)) << read_file(record);
          // The notice that held the button has gone, and no word of a failure came.
          std::this_thread::sleep_for(500ms);
          EXPECT_EQ(notice_text(), "");
        } else {
          const std::string expected = with_home(test.notice);
          EXPECT_EQ(wait_for_notice(expected), expected);
          EXPECT_FALSE(fs::exists(record));
        }
      });
  if (file_manager > 0) {
    ::kill(file_manager, SIGKILL);
    ::waitpid(file_manager, nullptr, 0);
  }
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, OpenFolder,
    ::testing::Values(
        // Open Folder hides the notice it was on; nothing else is said.
        OpenFolderCase{"FileManager", Desktop::FileManager, "ShowItems file://HOME/Downloads/data.csv\n", ""},
        OpenFolderCase{"FolderHandlerOnly", Desktop::FolderHandler, "HOME/Downloads\n", ""},
        OpenFolderCase{"Nothing", Desktop::Nothing, "",
                       "No file manager could open HOME/Downloads; the file is there as HOME/Downloads/data.csv"}),
    [](const ::testing::TestParamInfo<OpenFolderCase>& info) { return info.param.name; });

// Each zoom key shows the level it reached for a moment, over the page.
TEST(Notices, AZoomChangeShowsTheLevel) {
  FakeBackendProcess backend;
  ASSERT_GT(backend.port(), 0);
  int code = tarnwick::testing::run_with_window(
      shell::Builder(), config_for(backend.port()), "main",
      "location.protocol === 'http:' && document.readyState === 'complete'",
      [&](const shell::AppHandle&, const shell::WindowHandle&) {
        for (const auto& [keys, shown] :
             std::vector<std::pair<std::string, std::string>>{{"ctrl+plus", "Zoom 110 %"},
                                                              {"ctrl+minus ctrl+minus ctrl+minus", "Zoom 80 %"},
                                                              {"ctrl+0", "Zoom 100 %"}}) {
          ASSERT_TRUE(type_keys(keys));
          EXPECT_TRUE(wait_for([&] { return flashed() == shown; }, 10s)) << keys << ": " << flashed();
        }
        // And it goes by itself.
        EXPECT_TRUE(wait_for([] { return flashed().empty(); }, 10s)) << flashed();
      });
  EXPECT_EQ(code, 0);
}

TEST(DownloadNames, LongNamesAreCutByWholeCharactersAndKeepTheExtension) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::string expected;
  };
  const std::string u = "\xC3\xBC";  // two bytes, one character
  for (const auto& test : std::vector<Case>{
           {"data.csv", 20, "data.csv"},
           {"abcdefghij.csv", 10, "abcdef.csv"},
           {"a" + u + u + u + ".csv", 9, "a" + u + u + ".csv"},  // the cut would fall inside the third
           {"a" + u + u + u + ".csv", 8, "a" + u + ".csv"},
           {"abcdefghij", 4, "abcd"},
           {"quarterly report.csv", 14, "quarterly.csv"},  // no space left before the extension
           {"minutes.of-the-long-meeting", 10, "minutes.of"},  // a long tail is no extension
           {"archive.tar.gz", 10, "archive.gz"}}) {
    const std::string fitted = shell::detail::fitted_file_name(test.name, test.limit);
    EXPECT_EQ(fitted, test.expected) << test.name << " in " << test.limit;
    EXPECT_LE(fitted.size(), test.limit) << test.name;
    EXPECT_TRUE(g_utf8_validate(fitted.c_str(), static_cast<gssize>(fitted.size()), nullptr)) << test.name;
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
