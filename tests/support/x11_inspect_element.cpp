// tarnwick-x11-inspect-element
//
// Does what a developer does to open the web engine's inspector on the launcher's page:
// a right click in the middle of the window titled "Tarnwick", then a click on the
// context menu's last entry ("Inspect Element" where the inspector is available; where
// it is not, the last entry is "Reload"). The clicks go through the X server's test
// extension, as from a mouse. The inspector opens in the window, below the page: the
// window's lower part turns from the page's dark background to the inspector's light one.
//
// Exits 0 when the inspector came up within 10 s, 1 when it did not, 2 when the window
// or its context menu never showed or the display cannot be used.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Box {
  int x, y, width, height;
};

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string window_title(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// The first mapped top-level window that `accept` takes, by its attributes and title.
template <class Accept>
std::optional<Box> find_toplevel(Display* display, Accept accept) {
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<Box> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (accept(attributes, window_title(display, children[i]))) {
      found = Box{attributes.x, attributes.y, attributes.width, attributes.height};
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The brightness (0-255, the largest of the three channels) of the screen at (x, y).
int brightness(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  unsigned long pixel = XGetPixel(image, 0, 0);
  auto channel = [&](unsigned long mask) {
    if (mask == 0) return 0UL;
    unsigned long value = pixel & mask;
    while ((mask & 1) == 0) {
      mask >>= 1;
      value >>= 1;
    }
    return value * 255 / mask;
  };
  unsigned long red = channel(image->red_mask), green = channel(image->green_mask), blue = channel(image->blue_mask);
  XDestroyImage(image);
  return static_cast<int>(std::max({red, green, blue}));
}

void click(Display* display, int x, int y, unsigned int button) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  int event_base, error_base, major, minor;
  if (display == nullptr || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    (void)std::fprintf(stderr, "tarnwick-x11-inspect-element: no display with the XTEST extension\n");
    return 2;
  }
  std::optional<Box> window;
  wait_until(
      [&] {
        window = find_toplevel(display, [](const XWindowAttributes& attributes, const std::string& title) {
          return !attributes.override_redirect && title == "Tarnwick" && attributes.width > 100;
        });
        return window.has_value();
      },
      10s);
  if (!window) {
    (void)std::fprintf(stderr, "tarnwick-x11-inspect-element: no window titled Tarnwick\n");
    return 2;
  }
  // A point in the lower part of the window, where the inspector opens.
  const int probe_x = window->x + 40, probe_y = window->y + window->height - 40;
  const int page = brightness(display, probe_x, probe_y);

  click(display, window->x + window->width / 2, window->y + window->height / 2, 3);
  std::optional<Box> menu;
  wait_until(
      [&] {
        menu = find_toplevel(display, [](const XWindowAttributes& attributes, const std::string&) {
          return attributes.override_redirect && attributes.width > 20 && attributes.height > 20;
        });
        return menu.has_value();
      },
      10s);
  if (!menu) {
    (void)std::fprintf(stderr, "tarnwick-x11-inspect-element: no context menu\n");
    return 2;
  }
  // The last entry sits at the bottom of the menu, above its margin.
  std::this_thread::sleep_for(300ms);
  click(display, menu->x + menu->width / 2, menu->y + menu->height - 20, 1);

  bool opened = wait_until([&] { return brightness(display, probe_x, probe_y) >= 128; }, 10s);
  (void)std::printf("brightness at (%d, %d): %d before, %d after\n", probe_x, probe_y, page,
                    brightness(display, probe_x, probe_y));
  XCloseDisplay(display);
  return opened ? 0 : 1;
}
