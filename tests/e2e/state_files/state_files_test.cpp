// The launcher's own small files (the zoom level, the list of the backend's ports) do
// not stop the start, whatever stands at their paths. A named pipe there is the hard
// case: an ordinary open waits for a writer that never comes, on the thread that runs
// the window, so neither the window nor a SIGTERM nor a second launch would get through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher_process.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

struct StateFileCase {
  const char* name;
  const char* folder;  // the XDG folder the file lives in
  const char* file;
  const char* description;  // of the one [tnwk] line
};

const StateFileCase STATE_FILES[] = {
    {"ZoomLevel", "XDG_STATE_HOME", "zoom.ini", "zoom level ignored"},
    {"BackendPortList", "XDG_DATA_HOME", "backend-ports", "backend port list ignored"},
};

class NamedPipeInPlaceOfAStateFile : public ::testing::TestWithParam<StateFileCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tnwk-state-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    for (const char* kind : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      environment_.emplace_back(kind, (home_ / kind).string());
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path home_;
  Environment environment_;
};

TEST_P(NamedPipeInPlaceOfAStateFile, IsReportedOnceAndTheWindowComesUp) {
  const StateFileCase& c = GetParam();
  const fs::path pipe = home_ / c.folder / "com.tarnwick.desktop" / c.file;
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  LauncherProcess first(Layout::Primary, environment_);
  ASSERT_TRUE(first.wait_for_record("request GET / ", 30s))
      << "the window did not reach the backend's page\n"
      << first.record() << first.standard_error();

  // A second launch in the same session hands its activation to the first and ends.
  {
    LauncherProcess second(Layout::Primary, environment_);
    auto status = second.wait_for_exit(20s);
    ASSERT_TRUE(status) << "the second launch did not end: " << second.standard_error();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(second.record(), "") << "the second launch started a backend";
  }

  EXPECT_EQ(tagged_lines(first.standard_error()),
            std::vector<std::string>{"[tnwk] " + std::string(c.description) + ": " + pipe.string() +
                                     ": not a regular file"});
  ASSERT_TRUE(first.request_close());
  auto status = first.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the launcher did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto backend = first.backend_pid();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(LauncherProcess::reaped_by_launcher(*backend));
}

INSTANTIATE_TEST_SUITE_P(Files, NamedPipeInPlaceOfAStateFile, ::testing::ValuesIn(STATE_FILES),
                         [](const ::testing::TestParamInfo<StateFileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::testing
