// The launcher's window closed while a download still runs: by Ctrl+Q, by the window
// manager's close button and by SIGTERM. Ctrl+Q and the close button ask first ("A
// download is still running. Quit anyway?"): Cancel keeps the window, the backend and
// the download going; Quit ends them. A termination signal does not ask. A download
// that does not finish must leave nothing in the user's folders, neither the partial
// file nor its staging folder. The fake backend sends the file slowly over TCP for as
// long as anyone reads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher_process.hpp"
#include "key_press.hpp"
#include "test_home.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// One link over the whole page, as the page's "Export" button; it reports when it is
// shown, so that the click comes after.
const std::string EXPORT_PAGE = R"(<!DOCTYPE html><html><body>
<a href="/download-trickle/positions.csv" style="position:fixed;inset:0;display:block">Export</a>
<script>addEventListener('load', () => requestAnimationFrame(() => fetch('/report?shown')));</script>
</body></html>)";

enum class Way { CtrlQ, CloseButton, Sigterm };

// Every entry under `folder`, hidden ones and folders included, with its size.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    std::error_code size_error;
    const auto size = entry.is_regular_file(size_error) ? entry.file_size(size_error) : 0;
    found.push_back(fs::relative(entry.path(), folder).string() + " (" + std::to_string(size) + " bytes)");
  }
  return found;
}

// The visible windows titled as the application is: its window and its dialogs.
std::vector<std::string> app_windows() {
  std::vector<std::string> found;
  FILE* out = ::popen("xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null | sort -n", "r");
  if (out == nullptr) return found;
  char line[64];
  while (std::fgets(line, sizeof line, out) != nullptr) found.emplace_back(line, std::strcspn(line, "\n"));
  ::pclose(out);
  return found;
}

// Types `keys` into the newest of the application's windows, the question when one is shown.
void answer_question(const std::string& keys) {
  auto windows = app_windows();
  ASSERT_FALSE(windows.empty());
  const std::string command = "xdotool windowfocus --sync " + windows.back() + " key --clearmodifiers " + keys;
  // xdotool may report an error: the window can be gone before it is done.
  (void)type_into_window(command, keys);
}

// Bytes of the files that the engine is writing in staging folders under `folder`.
std::uintmax_t staged_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    std::error_code size_error;
    if (entry.is_regular_file(size_error) && entry.path().parent_path().filename().string().starts_with(".download-")) {
      total += entry.file_size(size_error);
    }
  }
  return total;
}

class ClosingDuringADownload : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    fs::create_directories(home_ / ".config");
    fs::create_directories(downloads());
    // The Downloads folder as the desktop names it.
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  }
  fs::path downloads() const { return home_ / "Downloads"; }

  std::unique_ptr<LauncherProcess> launch() {
    return std::make_unique<LauncherProcess>(Layout::Primary, home_.environment(EXPORT_PAGE));
  }

  TestHome home_;
};

TEST_P(ClosingDuringADownload, LeavesNothingInTheDownloadsFolder) {
  auto launcher = launch();
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?shown", 60s)) << launcher->record();
  // A person's click on the export link: the download starts without a question.
  ASSERT_EQ(std::system("xdotool search --onlyvisible --name '^Tarnwick$' mousemove --window %1 --sync 300 300"
                        " click 1"),
            0);
  ASSERT_TRUE(launcher->wait_for_record("request GET /download-trickle/positions.csv", 20s)) << launcher->record();
  // Some of the file is on disk, in its staging folder, before the window closes.
  ASSERT_TRUE(wait_until([&] { return staged_bytes(downloads()) > std::uintmax_t{64} * 1024; }, 30s))
      << ::testing::PrintToString(entries(downloads()));

  auto backend = launcher->backend_pid();
  const auto close = [&] {
    switch (GetParam()) {
      case Way::CtrlQ:
        // xdotool may report an error: the window can be gone before it is done.
        (void)type_into_window(
            "xdotool search --onlyvisible --name '^Tarnwick$' | head -1 |"
            " xargs -I{} xdotool windowfocus --sync {} key --clearmodifiers ctrl+q",
            "ctrl+q");
        break;
      case Way::CloseButton:
        EXPECT_TRUE(launcher->request_close());
        break;
      case Way::Sigterm:
        EXPECT_EQ(::kill(launcher->pid(), SIGTERM), 0);
        break;
    }
  };
  close();
  if (GetParam() != Way::Sigterm) {
    // The window asks, in a dialog of the application's name beside the window.
    ASSERT_TRUE(wait_until([] { return app_windows().size() == 2; }, 20s)) << ::testing::PrintToString(app_windows());
    // Escape is Cancel: the window, the backend and the download go on.
    answer_question("Escape");
    ASSERT_TRUE(wait_until([] { return app_windows().size() == 1; }, 20s)) << ::testing::PrintToString(app_windows());
    EXPECT_FALSE(launcher->wait_for_exit(2s).has_value());
    if (backend) {
      EXPECT_EQ(::kill(*backend, 0), 0);
    }
    const auto before = staged_bytes(downloads());
    EXPECT_TRUE(wait_until([&] { return staged_bytes(downloads()) > before + std::uintmax_t{64} * 1024; }, 30s));
    // Asked again, Quit (Alt+Q) ends it all.
    close();
    ASSERT_TRUE(wait_until([] { return app_windows().size() == 2; }, 20s)) << ::testing::PrintToString(app_windows());
    answer_question("alt+q");
  }
  auto status = launcher->wait_for_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  if (backend) {
    EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend));
  }
  EXPECT_EQ(entries(downloads()), std::vector<std::string>{});
  // Nor anywhere else in the home folder, where the engine would save by default.
  EXPECT_FALSE(fs::exists(home_ / "positions.csv"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingDuringADownload, ::testing::Values(Way::CtrlQ, Way::CloseButton, Way::Sigterm),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           switch (info.param) {
                             case Way::CtrlQ:
                               return std::string("CtrlQ");
                             case Way::CloseButton:
                               return std::string("CloseButton");
                             case Way::Sigterm:
                               return std::string("Sigterm");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace tarnwick::testing
