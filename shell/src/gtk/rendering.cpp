#include "rendering.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include "web_engine.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Written at process entry, while the process has a single thread; read-only after.
std::vector<std::string> variables_set;

void set_for_rendering(const char* name, const char* value) {
  g_setenv(name, value, TRUE);
  variables_set.emplace_back(name);
}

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

const std::vector<std::string>& variables_set_for_rendering() { return variables_set; }

}  // namespace shell::detail

namespace shell {

void prepare_process() {
  detail::choose_rendering_paths();
  if (!detail::software_gl_only) return;
  // GTK reads these settings from the environment when it opens the display and makes
  // its first renderer. Written here, before any thread exists, they stay in this
  // process and its web processes; the backend gets the environment as it was before.
  if (!detail::is_set("GSK_RENDERER")) detail::set_for_rendering("GSK_RENDERER", "cairo");
  // Opening the display also sets up GL, in this process and in every web process:
  // with a software rasteriser that means loading it and its shader compiler, the
  // largest part of what stands between the start and the first frame, for a context
  // that nothing here draws with once GTK draws with cairo and the view paints without
  // its compositor. A page's WebGL does not go through GTK's context. A user who asked
  // for a GL path, or who set GTK's debug flags, keeps what they asked for.
  const char* renderer = g_getenv("GSK_RENDERER");
  const bool gl_wanted = g_strcmp0(renderer, "cairo") != 0 || detail::is_set("WEBKIT_FORCE_COMPOSITING_MODE");
  if (!gl_wanted && !detail::is_set("GDK_DEBUG")) detail::set_for_rendering("GDK_DEBUG", "gl-disable");
  // Every view gets the engine's policy as well (apply_rendering_paths), but only the
  // environment tells the engine before it looks for GL itself; without it, it finds
  // GTK's GL disabled and says so on standard error at every start.
  if (detail::software_web_painting) detail::set_for_rendering("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
}

}  // namespace shell
