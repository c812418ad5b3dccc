#include "x11_icon.hpp"

#include <X11/Xatom.h>

#include <vector>

namespace shell::detail {

void set_x11_icon(Display* display, unsigned long xid, const Image& icon) {
  const std::size_t pixels = std::size_t(icon.width) * icon.height;
  if (icon.rgba.size() != pixels * 4) return;
  // _NET_WM_ICON is width, height, then one ARGB value per pixel; Xlib wants each
  // 32-bit item in a long.
  std::vector<unsigned long> data;
  data.reserve(2 + pixels);
  data.push_back(icon.width);
  data.push_back(icon.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto* p = &icon.rgba[i * 4];
    data.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  Atom property = XInternAtom(display, "_NET_WM_ICON", False);
  XChangeProperty(display, xid, property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

}  // namespace shell::detail
