#include "rendering.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace shell::detail {
namespace {

bool software_web_painting = false;

bool is_set(const char* name) {
  const char* value = g_getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether an environment flag is set to a true value, the way Mesa reads its booleans.
bool flag_on(const char* name) {
  const char* value = g_getenv(name);
  if (value == nullptr || *value == '\0') return false;
  std::string_view text = value;
  return text != "0" && text != "false" && text != "no" && text != "n" && text != "f";
}

// Hardware GL needs a GPU render node that this process may use. Without one (a
// virtual machine without a GPU, a bare X server, a container), every GL context is
// drawn by the CPU. Only render nodes are looked at, and only their permissions: opening
// a primary node can make a process its DRM master.
bool has_gpu_device() {
  DIR* dir = ::opendir("/dev/dri");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
    std::string path = std::string("/dev/dri/") + entry->d_name;
    if (::access(path.c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// GTK reads its renderer setting once, when it makes its first renderer, and keeps the
// answer for the process. The setting is put into the environment only for that
// moment, so that the backend, which inherits the launcher's environment, still gets
// the user's environment unchanged.
void use_cairo_renderer() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  g_setenv("GSK_RENDERER", "cairo", TRUE);
  GdkSurface* surface = gdk_surface_new_toplevel(display);
  GskRenderer* renderer = gsk_renderer_new_for_surface(surface);
  if (renderer != nullptr) {
    gsk_renderer_unrealize(renderer);
    g_object_unref(renderer);
  }
  gdk_surface_destroy(surface);
  g_object_unref(surface);
  g_unsetenv("GSK_RENDERER");
}

}  // namespace

void choose_rendering_paths() {
  bool software_gl = flag_on("LIBGL_ALWAYS_SOFTWARE") || !has_gpu_device();
  if (!software_gl) return;
  if (!is_set("GSK_RENDERER")) use_cairo_renderer();
  software_web_painting = !is_set("WEBKIT_DISABLE_COMPOSITING_MODE") && !is_set("WEBKIT_FORCE_COMPOSITING_MODE");
}

void apply_rendering_paths(WebKitWebView* view) {
  if (!software_web_painting) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace shell::detail
