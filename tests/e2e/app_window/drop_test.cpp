// Files dropped on the launcher's window by a real drag (drag_files.hpp), as a person
// drops them from a file manager.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drag_files.hpp"
#include "launcher_process.hpp"
#include "test_home.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

class Drops : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    port_ = unused_port();
  }

  // The launcher with the fake backend serving `page`, in the test's own home.
  std::unique_ptr<LauncherProcess> launch(const std::string& page) {
    Environment environment = home_.environment(page);
    environment.emplace_back("TNWK_FAKE_PORT", std::to_string(port_));
    return std::make_unique<LauncherProcess>(Layout::Primary, environment);
  }

  // A file of the user's to drop: a page that, were the window to open it, would tell
  // the backend so.
  fs::path users_page() const {
    fs::path file = home_ / "dropped report.html";
    std::ofstream(file) << "<!DOCTYPE html><title>dropped</title><img src=\"http://localhost:" << port_
                        << "/report?file-opened\">";
    return file;
  }

  static void close_and_wait(LauncherProcess& launcher) {
    ASSERT_TRUE(launcher.request_close());
    auto status = launcher.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  TestHome home_;
  int port_ = 0;
};

// A research UI's drop zone over the whole page, which reports the files dropped on it:
// each one's name, type and what the page read of it.
const std::string DROP_ZONE_PAGE = R"(<!DOCTYPE html><html><body style="margin:0">
<div id="zone" style="position:fixed;inset:0">Drop files here</div><script>
const zone = document.getElementById('zone');
zone.addEventListener('dragover', (event) => event.preventDefault());
zone.addEventListener('drop', async (event) => {
  event.preventDefault();
  const files = [...event.dataTransfer.files];
  const read = await Promise.all(files.map(async (file) => [file.name, file.type, await file.text()].join(':')));
  fetch('/report?dropped=' + encodeURIComponent(read.join('|')));
});
fetch('/report?ready');
</script></body></html>)";

TEST_F(Drops, AFileDroppedOnABackendPagesDropZoneReachesThePage) {
  // Two files, one of them with a space and a letter beyond ASCII in its name.
  const fs::path prices = home_ / "qu\xC3\xA4rterly prices.csv";
  std::ofstream(prices) << "day,close\n1,101.5\n";
  const fs::path notes = home_ / "notes.txt";
  std::ofstream(notes) << "rebalance on Friday";
  auto launcher = launch(DROP_ZONE_PAGE);
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?ready", 60s)) << launcher->record();
  DragSource source({prices, notes});
  ASSERT_TRUE(source.place());
  ASSERT_TRUE(source.drag_onto("^Tarnwick$", 300, 300));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?dropped", 20s)) << launcher->record();
  EXPECT_EQ(last_match(*launcher, "report\\?dropped=([^ ]*)"),
            "qu%C3%A4rterly%20prices.csv%3Atext%2Fcsv%3Aday%2Cclose%0A1%2C101.5%0A%7C"
            "notes.txt%3Atext%2Fplain%3Arebalance%20on%20Friday");
  close_and_wait(*launcher);
}

// A page whose drop zone is a small box in its corner, which reports the files dropped
// on it. The rest of the page takes no drop: it notes the drag passing over it, as a page
// in a browser sees it, and counts on for as long as it is the window's page.
const std::string CORNER_ZONE_PAGE = R"(<!DOCTYPE html><html><body style="margin:0">
<div id="zone" style="position:fixed;left:0;top:0;width:200px;height:200px">Drop here</div><script>
const zone = document.getElementById('zone');
zone.addEventListener('dragover', (event) => event.preventDefault());
zone.addEventListener('drop', (event) => {
  event.preventDefault();
  fetch('/report?dropped&name=' + encodeURIComponent(event.dataTransfer.files[0].name));
});
addEventListener('dragenter', () => fetch('/report?drag-seen'), {once: true});
let ticks = 0;
setInterval(() => fetch('/report?tick=' + ++ticks), 250);
</script></body></html>)";

int last_tick(const LauncherProcess& launcher) {
  const std::string tick = last_match(launcher, "report\\?tick=(\\d+) ");
  return tick.empty() ? 0 : std::stoi(tick);
}

TEST_F(Drops, ADropThePageDoesNotTakeLoadsNothingAndThePageTakesTheNext) {
  auto launcher = launch(CORNER_ZONE_PAGE);
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?tick=1 ", 60s)) << launcher->record();
  DragSource source({users_page()});
  ASSERT_TRUE(source.place());
  // Outside the zone: the page saw the drag and did not take the drop, and the window
  // did not open the file in place of the page, which goes on counting.
  ASSERT_TRUE(source.drag_onto("^Tarnwick$", 600, 400));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?drag-seen", 20s)) << launcher->record();
  const int at_drop = last_tick(*launcher);
  EXPECT_TRUE(wait_until([&] { return last_tick(*launcher) >= at_drop + 8; }, 20s)) << launcher->record();
  // On the zone: the same page takes the next drop.
  ASSERT_TRUE(source.drag_onto("^Tarnwick$", 100, 100));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?dropped&name=dropped%20report.html", 20s))
      << launcher->record();
  const std::string record = launcher->record();
  EXPECT_EQ(record.find("file-opened"), std::string::npos) << record;
  // The page was loaded once, and never again.
  std::size_t loads = 0;
  for (std::size_t at = record.find("request GET / "); at != std::string::npos;
       at = record.find("request GET / ", at + 1)) {
    ++loads;
  }
  EXPECT_EQ(loads, 1u) << record;
  close_and_wait(*launcher);
}

// A data set too large to copy into the page (a sparse file: its size costs no disk) is
// refused as a whole, and the page stays as it was and takes the next, smaller drop.
TEST_F(Drops, FilesTooLargeToCopyIntoThePageAreRefusedAndThePageStays) {
  const fs::path large = home_ / "ticks.csv";
  {
    std::ofstream(large) << "";
  }
  fs::resize_file(large, std::uintmax_t{300} << 20);
  auto launcher = launch(CORNER_ZONE_PAGE);
  ASSERT_TRUE(launcher->wait_for_record("request GET /report?tick=1 ", 60s)) << launcher->record();
  const auto before = launcher->peak_memory_kib();
  ASSERT_TRUE(before.has_value());
  {
    // The source stays until the drop is long over: it hands the files over after the
    // button is let go.
    DragSource source({large});
    ASSERT_TRUE(source.place());
    ASSERT_TRUE(source.drag_onto("^Tarnwick$", 100, 100));
    const int at_drop = last_tick(*launcher);
    EXPECT_TRUE(wait_until([&] { return last_tick(*launcher) >= at_drop + 40; }, 30s)) << launcher->record();
  }
  EXPECT_EQ(launcher->record().find("dropped&name=ticks.csv"), std::string::npos) << launcher->record();
  // Nothing of the file was read: read whole, it alone would have added its 300 MiB to
  // the launcher's memory, and copied on its way into the page several times that.
  const auto peak = launcher->peak_memory_kib();
  ASSERT_TRUE(peak.has_value());
  EXPECT_LT(*peak - *before, 150L << 10) << "KiB, from " << *before << " KiB";
  DragSource source({users_page()});
  ASSERT_TRUE(source.place());
  ASSERT_TRUE(source.drag_onto("^Tarnwick$", 100, 100));
  EXPECT_TRUE(launcher->wait_for_record("request GET /report?dropped&name=dropped%20report.html", 20s))
      << launcher->record();
  close_and_wait(*launcher);
}

}  // namespace
}  // namespace tarnwick::testing
