// The application's own small files are read whole when they are regular files of a
// sane size, and refused with a reason, at once, when anything else stands at their
// path: a named pipe without a writer, which an ordinary open waits on for ever, and a
// device, which an ordinary read never finishes.
#include "own_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using shell::detail::read_own_file;
using namespace std::chrono_literals;

constexpr std::size_t MAX_BYTES = 16;

class OwnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tnwk-own-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST_F(OwnFile, ReadsARegularFileWholeAndRefusesAnythingElseWithAReason) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;  // puts something in the folder, gives the path to read
    std::optional<std::string> text;                    // what is read, when it is read
    std::string error;                                  // otherwise the reason
  };
  const auto file = [](const std::string& text) {
    return [text](const fs::path& dir) {
      write(dir / "state", text);
      return dir / "state";
    };
  };
  const auto link_to = [](const fs::path& target) {
    return [target](const fs::path& dir) {
      fs::create_symlink(target, dir / "state");
      return dir / "state";
    };
  };
  const Case cases[] = {
      {"a regular file", file("level=1.25\n"), "level=1.25\n", ""},
      {"an empty file", file(""), "", ""},
      {"a file of the largest size", file(std::string(MAX_BYTES, 'x')), std::string(MAX_BYTES, 'x'), ""},
      {"a link to a regular file",
       [](const fs::path& dir) {
         write(dir / "target", "8080\n");
         fs::create_symlink(dir / "target", dir / "state");
         return dir / "state";
       },
       "8080\n", ""},
      {"a file one byte too large", file(std::string(MAX_BYTES + 1, 'x')), std::nullopt, "larger than 16 bytes"},
      {"a directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / "state");
         return dir / "state";
       },
       std::nullopt, "not a regular file"},
      {"a link to a device that never ends", link_to("/dev/zero"), std::nullopt, "not a regular file"},
      {"a path under a file",
       [](const fs::path& dir) {
         write(dir / "state", "");
         return dir / "state" / "inside";
       },
       std::nullopt, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directory(dir);
    auto read = read_own_file(c.make(dir), MAX_BYTES);
    if (c.text) {
      ASSERT_TRUE(read) << read.error().text;
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, *c.text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.error);
    }
  }
}

TEST_F(OwnFile, NothingAtThePathIsNoFileAndNoFailure) {
  auto read = read_own_file(dir_ / "missing", MAX_BYTES);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE(read->has_value());
}

// A named pipe, with and without a writer that holds it open with text in it: refused at
// once either way. Should the read wait on it, the test opens the pipe for writing and
// closes every writer, which lets the reader go, and fails.
TEST_F(OwnFile, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  const fs::path path = dir_ / "zoom.ini";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (bool with_writer : {false, true}) {
    SCOPED_TRACE(with_writer ? "with a writer" : "without a writer");
    // The test's own ends: a writer that has put text in the pipe, and a reader beside
    // it, without which the write would fail.
    int reader = -1, writer = -1;
    if (with_writer) {
      reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, "[zoom]\n", 7), 7);
    }
    auto reading = std::async(std::launch::async, [&] { return read_own_file(path, MAX_BYTES); });
    if (reading.wait_for(5s) != std::future_status::ready) {
      int release = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      for (int fd : {release, writer, reader}) {
        if (fd >= 0) ::close(fd);
      }
      (void)reading.get();
      FAIL() << "the read waited on the pipe";
    }
    auto read = reading.get();
    for (int fd : {reader, writer}) {
      if (fd >= 0) ::close(fd);
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "not a regular file");
  }
}

}  // namespace
