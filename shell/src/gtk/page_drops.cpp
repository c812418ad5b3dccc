#include "page_drops.hpp"

#include <sys/stat.h>

#include <string>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "notices.hpp"
#include "toolkit.hpp"

namespace shell::detail {
namespace {

// The script world the drop is handed over in. The page's own scripts run in theirs and
// cannot change what this one's DataTransfer, File and DragEvent are; the events and
// files it makes are the page's to read like any others.
constexpr const char* DROP_WORLD = "shell-drop";

// Called with the files ({name, type, modified, data in base64}) and the point in the
// page's CSS pixels. A page takes a drop by cancelling the `dragover` before it, as in
// a browser; a page that does not gets no `drop`.
constexpr const char* DROP_SCRIPT = R"js(((files, x, y) => {
  const transfer = new DataTransfer();
  for (const file of files) {
    const text = atob(file.data);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    transfer.items.add(new File([bytes], file.name, { type: file.type, lastModified: file.modified }));
  }
  const target = document.elementFromPoint(x, y) || document.documentElement;
  const fire = (type) => target.dispatchEvent(new DragEvent(type, {
    bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, dataTransfer: transfer }));
  if (!fire("dragover")) fire("drop");
}))js";

// The most a drop hands to a page, all its files together. Each file is read whole and
// copied several times on its way (encoded for the script, decoded in the page), so a
// data set of gigabytes would take the application's memory with it; the page's own
// file chooser reads such a file as the page needs it.
constexpr std::uint64_t MAX_DROPPED_BYTES = 256ull << 20;

struct PendingDrop {
  std::weak_ptr<WindowCore> window;
  std::uint64_t page = 0;  // the page that was showing at the drop
  std::vector<std::string> paths;
  std::size_t next = 0;
  nlohmann::json files = nlohmann::json::array();
  double x = 0;  // in the page's CSS pixels
  double y = 0;
};

void read_next(std::unique_ptr<PendingDrop> drop);

void hand_over(const PendingDrop& drop) {
  auto window = drop.window.lock();
  // Another page has come meanwhile: the files were not dropped on it.
  if (!window || !window->view || window->page != drop.page || drop.files.empty()) return;
  const std::string script = std::string(DROP_SCRIPT) + "(" +
                             drop.files.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", " +
                             std::to_string(drop.x) + ", " + std::to_string(drop.y) + ");";
  webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(), static_cast<gssize>(script.size()),
                                      DROP_WORLD, nullptr, nullptr, nullptr, nullptr);
}

// A string that GLib allocated, freed with it.
using GlibText = std::unique_ptr<char, decltype(&g_free)>;

GlibText owned(char* text) { return GlibText(text, g_free); }

// Adds the file just read, if it could be read, to the files for the page.
void add_file(PendingDrop& drop, GFile* source, GAsyncResult* result) {
  char* read = nullptr;
  gsize length = 0;
  if (!g_file_load_contents_finish(source, result, &read, &length, nullptr, nullptr)) return;
  const GlibText contents = owned(read);
  const auto* bytes = reinterpret_cast<const guchar*>(contents.get());
  const std::string& path = drop.paths[drop.next];
  // As the person sees the name, which is always valid text.
  const GlibText name = owned(g_filename_display_basename(path.c_str()));
  const GlibText content_type = owned(g_content_type_guess(name.get(), bytes, length, nullptr));
  const GlibText mime_type = owned(content_type ? g_content_type_get_mime_type(content_type.get()) : nullptr);
  const GlibText encoded = owned(g_base64_encode(bytes, length));
  struct stat status {};
  const std::int64_t modified =
      ::stat(path.c_str(), &status) == 0
          ? static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000
          : 0;
  drop.files.push_back({{"name", name.get()},
                        {"type", mime_type ? mime_type.get() : ""},
                        {"modified", modified},
                        {"data", encoded.get()}});
}

void on_loaded_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingDrop> drop(static_cast<PendingDrop*>(data));
  try {
    add_file(*drop, G_FILE(source), result);
    drop->next++;
    read_next(std::move(drop));
  } catch (...) {
    // Nothing may throw through the toolkit's callback; the drop is given up.
    g_critical("shell: a dropped file could not be handed to the page");
  }
}

// One file after the other, each read off the loop's thread by GIO.
void read_next(std::unique_ptr<PendingDrop> drop) {
  if (drop->next == drop->paths.size()) return hand_over(*drop);
  GFile* file = g_file_new_for_path(drop->paths[drop->next].c_str());
  g_file_load_contents_async(file, nullptr, on_loaded_cb, drop.release());
  g_object_unref(file);
}

}  // namespace

void hand_drop_to_page(const std::shared_ptr<WindowCore>& window, std::vector<std::string> paths, double x, double y) {
  if (!window->view || !window->window || paths.empty()) return;
  // The drop target is the window's; the page starts where the view does, and its CSS
  // pixels are the view's divided by the zoom level.
  struct {
    double x = 0;
    double y = 0;
  } in_view;
  if (!toolkit::translate_point(GTK_WIDGET(window->window.get()), GTK_WIDGET(window->view.get()), x, y, &in_view.x,
                                &in_view.y)) {
    return;
  }
  // Only regular files are read (a pipe would never end), and only up to the limit.
  std::uint64_t total = 0;
  std::erase_if(paths, [&](const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
    total += static_cast<std::uint64_t>(status.st_size);
    return false;
  });
  if (paths.empty()) return;
  if (total > MAX_DROPPED_BYTES) {
    show_notice(window->window.get(), "The dropped files are too large to hand to the page (" +
                                          std::to_string(total >> 20) + " MB of at most " +
                                          std::to_string(MAX_DROPPED_BYTES >> 20) +
                                          " MB); open them with the page's own file chooser.");
    return;
  }
  const double zoom = webkit_web_view_get_zoom_level(window->view.get());
  auto drop = std::make_unique<PendingDrop>();
  drop->window = window;
  drop->page = window->page;
  drop->paths = std::move(paths);
  drop->x = in_view.x / (zoom > 0 ? zoom : 1.0);
  drop->y = in_view.y / (zoom > 0 ? zoom : 1.0);
  read_next(std::move(drop));
}

}  // namespace shell::detail
