#include "rendering.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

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

std::once_flag decided;
bool software_gl_only = false;

void decide() {
  software_gl_only = flag_on("LIBGL_ALWAYS_SOFTWARE") || !has_gpu_device();
  software_web_painting =
      software_gl_only && !is_set("WEBKIT_DISABLE_COMPOSITING_MODE") && !is_set("WEBKIT_FORCE_COMPOSITING_MODE");
}

}  // namespace

void choose_rendering_paths() { std::call_once(decided, decide); }

void apply_rendering_paths(WebKitWebView* view) {
  if (!software_web_painting) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace shell::detail

namespace shell {

void prepare_process() {
  detail::choose_rendering_paths();
  // GTK reads its renderer setting from the environment when it makes its first
  // renderer. Written here, before any thread exists, it stays in this process and its
  // web processes; the backend gets the environment as it was before.
  if (detail::software_gl_only && !detail::is_set("GSK_RENDERER")) g_setenv("GSK_RENDERER", "cairo", TRUE);
}

}  // namespace shell
