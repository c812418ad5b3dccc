// The launcher's window as the display server shows it, from the first frame on: the
// configured background colour, in whatever theme the desktop has, until the page
// paints. The page here is held back by a server that never answers, so every frame the
// window shows is one the toolkit and the engine drew before any page: on X11 the X
// server's pixels are read from a connection of the test's own as soon as the window is
// mapped, on Wayland the compositor's screen is photographed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_child.hpp"
#include "launcher.hpp"
#include "wayland_session.hpp"
#include "window_harness.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using tarnwick::testing::Screenshot;

struct Rgb {
  int red = 0, green = 0, blue = 0;
  int luminance() const { return (2126 * red + 7152 * green + 722 * blue) / 10000; }
  std::string text() const {
    std::ostringstream out;
    out << "rgb(" << red << "," << green << "," << blue << ")";
    return out.str();
  }
};

Rgb rgb_of(std::uint32_t pixel) { return {int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF)}; }

bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.red - b.red) <= 3 && std::abs(a.green - b.green) <= 3 && std::abs(a.blue - b.blue) <= 3;
}

// What one look at the window's client area showed: every point the background, or
// some point brighter than it (the theme's window colour, the view's white).
struct Sample {
  bool background = true;
  bool brighter = false;
  std::string seen;
};

Sample classify(const std::vector<Rgb>& points, const Rgb& background) {
  Sample sample;
  for (const Rgb& point : points) {
    sample.background = sample.background && near(point, background);
    sample.brighter = sample.brighter || point.luminance() > background.luminance() + 8;
    sample.seen += point.text() + " ";
  }
  return sample;
}

// The frames seen from the window's first on, up to and including the first that shows
// the background everywhere, or up to the deadline.
struct Frames {
  std::vector<Sample> samples;
  bool reached_background() const { return !samples.empty() && samples.back().background; }
};

void expect_dark_from_the_first_frame(const Frames& frames) {
  ASSERT_TRUE(frames.reached_background()) << "the window never showed its background colour; last seen: "
                                           << (frames.samples.empty() ? "no frame" : frames.samples.back().seen);
  for (const Sample& sample : frames.samples) EXPECT_FALSE(sample.brighter) << "a light frame: " << sample.seen;
}

// ---- X11 --------------------------------------------------------------------------

std::optional<long> pid_of(Display* display, Window window) {
  Atom atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

// This process's shown top-level window (no window manager: a child of the root).
Window mapped_window(Display* display) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.width > 200 && pid_of(display, children[i]) == static_cast<long>(getpid())) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Frames watch_x11(const Rgb& background, std::chrono::milliseconds limit) {
  Frames frames;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return frames;
  XSetErrorHandler(ignore_x_error);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Window window = 0;
  while (window == 0 && std::chrono::steady_clock::now() < deadline) {
    window = mapped_window(display);
    if (window == 0) std::this_thread::sleep_for(1ms);
  }
  // From the map on, as fast as the server answers: the corners and the middle.
  while (window != 0 && std::chrono::steady_clock::now() < deadline) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) break;
    const int w = attributes.width, h = attributes.height;
    XImage* image = XGetImage(display, window, 0, 0, w, h, AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    std::vector<Rgb> points;
    for (auto [x, y] : {std::pair{20, 20}, std::pair{w - 20, 20}, std::pair{w / 2, h / 2}, std::pair{20, h - 20},
                        std::pair{w - 20, h - 20}}) {
      points.push_back(rgb_of(static_cast<std::uint32_t>(XGetPixel(image, x, y))));
    }
    XDestroyImage(image);
    frames.samples.push_back(classify(points, background));
    if (frames.reached_background()) break;
  }
  XCloseDisplay(display);
  return frames;
}

// ---- Wayland ----------------------------------------------------------------------

Frames watch_wayland(const std::string& title, const Rgb& background, std::chrono::milliseconds limit) {
  Frames frames;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<tarnwick::testing::Toplevel> window;
  while (!window && std::chrono::steady_clock::now() < deadline) {
    for (const auto& toplevel : tarnwick::testing::wayland_toplevels()) {
      if (toplevel.title == title) window = toplevel;
    }
  }
  // Below the title bar that GTK draws on top of the page.
  while (window && std::chrono::steady_clock::now() < deadline) {
    auto shot = Screenshot::take();
    if (!shot) continue;
    const int x = window->x, y = window->y + 60, w = window->width, h = window->height - 60;
    std::vector<Rgb> points;
    for (auto [px, py] : {std::pair{x + 20, y + 20}, std::pair{x + w - 20, y + 20}, std::pair{x + w / 2, y + h / 2},
                          std::pair{x + 20, y + h - 20}, std::pair{x + w - 20, y + h - 20}}) {
      points.push_back(rgb_of(shot->rgb(px, py)));
    }
    frames.samples.push_back(classify(points, background));
    if (frames.reached_background()) break;
  }
  return frames;
}

// ---- the window -------------------------------------------------------------------

// A loopback port that takes connections into its queue and never answers them, so the
// page that the window asks it for never arrives.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback address";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FirstFrame, IsTheConfiguredBackgroundUntilThePagePaints) {
  shell::Config config = tarnwick::generated_config();
  ASSERT_FALSE(config.windows.empty());
  ASSERT_TRUE(config.windows[0].background) << "the main window has no background colour";
  const shell::Colour colour = *config.windows[0].background;
  const Rgb background{colour.red, colour.green, colour.blue};
  const std::string title = config.windows[0].title;
  SilentServer server;
  config.windows[0].url = server.url();

  const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr && std::getenv("DISPLAY") == nullptr;
  // Watching starts before the window exists, so that its first frame is not missed.
  std::future<Frames> frames = std::async(
      std::launch::async, [&] { return wayland ? watch_wayland(title, background, 30s) : watch_x11(background, 30s); });
  shell::Builder builder;
  builder.manage<tarnwick::BackendChild>();
  // The scenario ends the event loop once the watcher has seen what it waits for.
  EXPECT_EQ(tarnwick::testing::run_window_app(std::move(builder), std::move(config),
                                              [&](const shell::AppHandle&) { frames.wait(); }),
            0);
  expect_dark_from_the_first_frame(frames.get());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // As the launcher does at its entry, before any thread: its rendering paths are part
  // of what draws the first frame.
  shell::prepare_process();
  return RUN_ALL_TESTS();
}
