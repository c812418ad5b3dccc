// What a test run under with-wayland-compositor.sh can ask of its compositor: the
// top-level windows as the compositor sees them, a close request such as a user's click
// on the close button sends, and a picture of the screen.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// The output of a shell command line and whether it exited with status 0.
struct CommandOutput {
  bool ok = false;
  std::string text;
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.text.append(buffer, n);
  int status = ::pclose(pipe);
  result.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// A mapped top-level window; x, y, width and height are its own area on the output,
// decorations drawn by the client included, the shadow around it not.
struct Toplevel {
  std::string app_id, title;
  int x = 0, y = 0, width = 0, height = 0;
};

// Asks the test module in the compositor for the mapped top-level windows.
inline std::vector<Toplevel> wayland_toplevels() {
  std::vector<Toplevel> windows;
  std::istringstream lines(run_command("timeout 10 weston-debug tarnwick-toplevels").text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("toplevel\t")) continue;
    std::istringstream fields(line.substr(9));
    Toplevel window;
    std::string geometry;
    std::getline(fields, window.app_id, '\t');
    std::getline(fields, window.title, '\t');
    std::getline(fields, geometry);
    std::istringstream(geometry) >> window.x >> window.y >> window.width >> window.height;
    windows.push_back(window);
  }
  return windows;
}

// Has the compositor send every top-level window its close event, waiting up to 10 s
// for a window to be shown; true when at least one window was sent one.
inline bool close_wayland_toplevels() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (run_command("timeout 10 weston-debug tarnwick-close").text.find("closed\t") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// An RGB picture of the whole output.
class Screenshot {
 public:
  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t rgb(int x, int y) const {
    const guchar* p = pixels_.data() + std::size_t(y) * stride_ + std::size_t(x) * channels_;
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  }
  // How many pixels of the rectangle have exactly this colour.
  long count(std::uint32_t colour, int x0, int y0, int width, int height) const {
    long n = 0;
    for (int y = std::max(y0, 0); y < std::min(y0 + height, height_); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x0 + width, width_); ++x) n += rgb(x, y) == colour;
    }
    return n;
  }

  // Takes a picture with weston-screenshooter, which the compositor allows when it
  // runs with --debug. Nothing when no picture came out.
  static std::optional<Screenshot> take() {
    char pattern[] = "/tmp/tarnwick-shot-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::nullopt;
    std::filesystem::path dir = pattern;
    run_command("cd '" + dir.string() + "' && timeout 10 weston-screenshooter");
    std::optional<Screenshot> shot;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() != ".png") continue;
      GdkPixbuf* image = gdk_pixbuf_new_from_file(entry.path().c_str(), nullptr);
      if (image == nullptr) continue;
      Screenshot s;
      s.width_ = gdk_pixbuf_get_width(image);
      s.height_ = gdk_pixbuf_get_height(image);
      s.stride_ = gdk_pixbuf_get_rowstride(image);
      s.channels_ = gdk_pixbuf_get_n_channels(image);
      const guchar* data = gdk_pixbuf_read_pixels(image);
      s.pixels_.assign(data, data + std::size_t(s.stride_) * (s.height_ - 1) +
                                 std::size_t(s.width_) * s.channels_);
      g_object_unref(image);
      shot = std::move(s);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return shot;
  }

 private:
  int width_ = 0, height_ = 0, stride_ = 0, channels_ = 0;
  std::vector<guchar> pixels_;
};

}  // namespace tarnwick::testing
