#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "embed.hpp"

namespace tarnwick::embed {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Thrown by the readers below and turned into a failed result by generate_source, so
// that each check stays one line.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

shell::Result<Pixbuf> load_pixbuf(const fs::path& file) {
  GError* raw_error = nullptr;
  Pixbuf pixbuf(gdk_pixbuf_new_from_file(file.c_str(), &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!pixbuf) return shell::fail(file.string() + ": " + (error ? error->message : "cannot be read as an image"));
  return pixbuf;
}

shell::Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return shell::fail(file.string() + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return shell::fail(file.string() + ": read failed");
  return std::move(text).str();
}

// Checks that an object holds the required keys and nothing but the known ones, so
// that a misspelt setting fails the build instead of silently keeping a default.
void check_keys(const json& object, const std::string& where, std::initializer_list<std::string_view> required,
                std::initializer_list<std::string_view> optional = {}) {
  if (!object.is_object()) throw ConfigError(where + ": expected an object");
  for (auto key : required) {
    if (!object.contains(key)) throw ConfigError(where + ": \"" + std::string(key) + "\" is missing");
  }
  for (const auto& [key, value] : object.items()) {
    const bool known = std::ranges::find(required, key) != required.end() || std::ranges::find(optional, key) != optional.end();
    if (!known) throw ConfigError(where + ": unknown setting \"" + key + "\"");
  }
}

std::string text_at(const json& object, const std::string& where, const char* key) {
  const auto& value = object.at(key);
  if (!value.is_string()) throw ConfigError(where + "." + key + ": expected text");
  return value.get<std::string>();
}

bool flag_at(const json& object, const std::string& where, const char* key) {
  const auto& value = object.at(key);
  if (!value.is_boolean()) throw ConfigError(where + "." + key + ": expected true or false");
  return value.get<bool>();
}

std::vector<std::string> texts_at(const json& object, const std::string& where, const char* key) {
  const auto& value = object.at(key);
  if (!value.is_array()) throw ConfigError(where + "." + key + ": expected a list of texts");
  std::vector<std::string> texts;
  for (const auto& item : value) {
    if (!item.is_string()) throw ConfigError(where + "." + key + ": expected a list of texts");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// A [width, height] pair of positive logical pixels, or nothing for null.
std::optional<shell::Size> size_at(const json& object, const std::string& where, const char* key) {
  const auto& value = object.at(key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() || !value[1].is_number_integer() ||
      value[0].get<long long>() <= 0 || value[1].get<long long>() <= 0 ||
      value[0].get<long long>() > shell::MAX_WINDOW_SIDE || value[1].get<long long>() > shell::MAX_WINDOW_SIDE) {
    throw ConfigError(where + "." + key + ": expected [width, height] of 1 to " + std::to_string(shell::MAX_WINDOW_SIDE) +
                      " pixels, or null");
  }
  return shell::Size{value[0].get<int>(), value[1].get<int>()};
}

template <class T>
T value_or_fail(shell::Result<T> result) {
  if (!result) throw ConfigError(result.error().text);
  return std::move(*result);
}

std::string lit(std::string_view text) { return cpp_string_literal(text); }

std::string lit_list(const std::vector<std::string>& texts) {
  std::string out = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + lit(texts[i]);
  return out + "}";
}

std::string size_text(const shell::Size& size) {
  return "shell::Size{" + std::to_string(size.width) + ", " + std::to_string(size.height) + "}";
}

// A byte array of static storage. It is written as one string literal because the
// compiler reads a megabyte of string in a fraction of the time that a megabyte of
// separate integer constants takes; the array has room for the literal's closing NUL,
// which is not part of the data.
void emit_bytes(std::string& out, const std::string& name, std::span<const std::uint8_t> bytes) {
  out += "const std::uint8_t " + name + "[" + std::to_string(bytes.size() + 1) + "] =\n";
  constexpr std::size_t PER_LINE = 64;
  for (std::size_t i = 0; i < bytes.size() || i == 0; i += PER_LINE) {
    std::size_t n = std::min(PER_LINE, bytes.size() - i);
    out += "    " + lit(std::string_view(reinterpret_cast<const char*>(bytes.data()) + i, n)) + "\n";
  }
  out += "    ;\n\n";
}

std::string span_of(const std::string& name, std::size_t size) {
  return "std::span<const std::uint8_t>(" + name + ", " + std::to_string(size) + ")";
}

// Everything below the asset directory except hidden files (editor and desktop
// litter), keyed by "/" + the path relative to the directory.
std::vector<std::pair<std::string, fs::path>> asset_files(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) throw ConfigError(root.string() + ": the asset directory does not exist");
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path relative = entry.path().lexically_relative(root);
    const bool hidden = std::ranges::any_of(relative, [](const fs::path& part) { return part.string().starts_with("."); });
    if (hidden || !entry.is_regular_file()) continue;
    files.emplace_back("/" + relative.generic_string(), entry.path());
  }
  std::ranges::sort(files);
  return files;
}

std::string generate(const fs::path& config_file) {
  const fs::path base = config_file.parent_path();
  const json conf = json::parse(value_or_fail(read_file(config_file)));

  check_keys(conf, "configuration",
             {"application", "window_definitions", "embedded_pages", "content_security", "script_grants",
              "inject_script_bridge", "artwork"},
             {"mac_signing"});

  std::string body;
  std::string data;

  // Identity and package information.
  const json& app = conf["application"];
  check_keys(app, "application", {"display_name", "version", "app_id", "package_name", "summary", "makers"});
  const shell::Version version = value_or_fail(read_version(text_at(app, "application", "version")));
  body += "  config.identifier = " + lit(text_at(app, "application", "app_id")) + ";\n";
  body += "  config.package.product_name = " + lit(text_at(app, "application", "display_name")) + ";\n";
  body += "  config.package.version = shell::Version{" + std::to_string(version.major) + "ULL, " +
          std::to_string(version.minor) + "ULL, " + std::to_string(version.patch) + "ULL, " + lit(version.pre) + ", " +
          lit(version.build) + "};\n";
  body += "  config.package.authors = " + lit_list(texts_at(app, "application", "makers")) + ";\n";
  body += "  config.package.description = " + lit(text_at(app, "application", "summary")) + ";\n";
  body += "  config.package.package_name = " + lit(text_at(app, "application", "package_name")) + ";\n";

  // Windows: only the settings that the file names are written, so every other one
  // keeps the shell's default.
  const json& windows = conf["window_definitions"];
  if (!windows.is_array()) throw ConfigError("window_definitions: expected a list");
  std::set<std::string> labels;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const json& window = windows[i];
    const std::string where = "window_definitions[" + std::to_string(i) + "]";
    check_keys(window, where, {"label"},
               {"title", "start_page", "inner_size", "smallest_inner_size", "largest_inner_size", "centred", "open_on_start",
                "resizable", "decorated", "visible", "focused", "fullscreen", "maximized", "background_colour"});
    const std::string label = text_at(window, where, "label");
    if (label.empty() || !labels.insert(label).second) throw ConfigError(where + ".label: empty or used twice");
    body += "  {\n    shell::WindowConfig window;\n    window.label = " + lit(label) + ";\n";
    if (window.contains("title")) body += "    window.title = " + lit(text_at(window, where, "title")) + ";\n";
    if (window.contains("start_page")) body += "    window.url = " + lit(text_at(window, where, "start_page")) + ";\n";
    if (window.contains("inner_size")) {
      auto size = size_at(window, where, "inner_size");
      if (!size) throw ConfigError(where + ".inner_size: cannot be null");
      body += "    window.inner_size = " + size_text(*size) + ";\n";
    }
    if (window.contains("smallest_inner_size")) {
      auto size = size_at(window, where, "smallest_inner_size");
      body += std::string("    window.min_inner_size = ") + (size ? size_text(*size) : "std::nullopt") + ";\n";
    }
    if (window.contains("background_colour")) {
      auto colour = shell::Colour::parse(text_at(window, where, "background_colour"));
      if (!colour) throw ConfigError(where + ".background_colour: " + colour.error().text);
      body += "    window.background = shell::Colour{" + std::to_string(colour->red) + ", " +
              std::to_string(colour->green) + ", " + std::to_string(colour->blue) + "};\n";
    }
    // Settings the shell cannot carry out on GTK 4 may be written down only with the
    // value the window gets anyway, so that the file never promises what the window
    // does not do: the window manager places the window, it takes the focus when it is
    // shown, and GTK 4 has no maximum size.
    if (window.contains("largest_inner_size") && size_at(window, where, "largest_inner_size")) {
      throw ConfigError(where + ".largest_inner_size: the shell cannot limit a window's size; only null is possible");
    }
    if (window.contains("centred") && flag_at(window, where, "centred")) {
      throw ConfigError(where + ".centred: the window manager places windows; only false is possible");
    }
    if (window.contains("focused") && !flag_at(window, where, "focused")) {
      throw ConfigError(where + ".focused: a window takes the focus when it is shown; only true is possible");
    }
    for (auto [key, field] : {std::pair{"open_on_start", "create"}, std::pair{"resizable", "resizable"},
                              std::pair{"decorated", "decorations"}, std::pair{"visible", "visible"},
                              std::pair{"fullscreen", "fullscreen"}, std::pair{"maximized", "maximized"}}) {
      if (!window.contains(key)) continue;
      body += std::string("    window.") + field + " = " + (flag_at(window, where, key) ? "true" : "false") + ";\n";
    }
    body += "    config.windows.push_back(std::move(window));\n  }\n";
  }

  // The embedded pages, compressed, with the hashes of each HTML page's inline scripts.
  const json& pages = conf["embedded_pages"];
  check_keys(pages, "embedded_pages", {"root", "hashes_for_every_page"});
  const auto files = asset_files(base / text_at(pages, "embedded_pages", "root"));
  if (files.empty()) throw ConfigError("embedded_pages.root: the asset directory is empty");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [key, file] = files[i];
    const std::string content = value_or_fail(read_file(file));
    const std::string mime = mime_type_for(file);
    std::vector<std::string> hashes;
    if (mime == "text/html") {
      auto scripts = inline_scripts(content);
      if (!scripts) throw ConfigError(file.string() + ": " + scripts.error().text);
      for (const auto& script : *scripts) {
        std::string hash = script_hash_source(script);
        if (std::ranges::find(hashes, hash) == hashes.end()) hashes.push_back(std::move(hash));
      }
    }
    const bool text = mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
    const auto compressed = value_or_fail(brotli_compress(content, text));
    const std::string name = "ASSET_" + std::to_string(i);
    data += "// " + key + ": " + std::to_string(content.size()) + " bytes, brotli-compressed.\n";
    emit_bytes(data, name, compressed);
    body += "  config.assets.push_back(shell::Asset{" + lit(key) + ", " + lit(mime) + ", " +
            span_of(name, compressed.size()) + ", " + lit_list(hashes) + "});\n";
  }
  body += "  config.global_script_hashes = " +
          lit_list(texts_at(pages, "embedded_pages", "hashes_for_every_page")) + ";\n";

  // The content security policy, directive by directive in the file's order.
  const auto policy = value_or_fail(read_policy(conf["content_security"]));
  body += "  config.csp = {\n";
  for (const auto& directive : policy) {
    body += "      shell::CspDirective{" + lit(directive.name) + ", " + lit_list(directive.sources) + "},\n";
  }
  body += "  };\n";

  // What the pages' scripts may ask of the shell.
  const json& grants = conf["script_grants"];
  if (!grants.is_array()) throw ConfigError("script_grants: expected a list");
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const std::string where = "script_grants[" + std::to_string(i) + "]";
    const json& grant = grants[i];
    check_keys(grant, where, {"name", "about", "window_labels", "local_pages_only", "granted"}, {"webview_labels"});
    // Each window has one web view, which carries the window's label, so a grant names
    // windows; web-view patterns would add nothing and are refused rather than ignored.
    if (grant.contains("webview_labels") && !texts_at(grant, where, "webview_labels").empty()) {
      throw ConfigError(where + ".webview_labels: grants name windows (window_labels); only an empty list is possible");
    }
    body += "  config.capabilities.push_back(shell::Capability{" + lit(text_at(grant, where, "name")) + ", " +
            lit(text_at(grant, where, "about")) + ", " + lit_list(texts_at(grant, where, "window_labels")) + ", " +
            (flag_at(grant, where, "local_pages_only") ? "true" : "false") + ", " +
            lit_list(texts_at(grant, where, "granted")) + "});\n";
  }

  body += std::string("  config.global_api = ") + (flag_at(conf, "configuration", "inject_script_bridge") ? "true" : "false") + ";\n";

  // Icons: the package's files must exist (packaging reads them); the window icon is
  // compiled in as raw pixels, which costs nothing to use at start-up.
  const json& artwork = conf["artwork"];
  check_keys(artwork, "artwork", {"package_icons", "window_icon"});
  const auto bundle = texts_at(artwork, "artwork", "package_icons");
  for (const auto& icon : bundle) {
    if (!fs::is_regular_file(base / icon)) throw ConfigError("artwork.package_icons: " + icon + " does not exist");
  }
  body += "  config.bundle_icons = " + lit_list(bundle) + ";\n";
  if (!artwork["window_icon"].is_null()) {
    const fs::path icon_file = base / text_at(artwork, "artwork", "window_icon");
    const RgbaImage icon = value_or_fail(decode_png(icon_file));
    if (icon.width != WINDOW_ICON_SIDE || icon.height != WINDOW_ICON_SIDE) {
      throw ConfigError(icon_file.string() + ": the window icon must be 512x512 pixels, not " + std::to_string(icon.width) +
                        "x" + std::to_string(icon.height));
    }
    data += "// " + icon_file.filename().string() + " as 8-bit RGBA pixels.\n";
    emit_bytes(data, "WINDOW_ICON_RGBA", icon.rgba);
    body += "  config.default_window_icon = shell::Image{" + std::to_string(icon.width) + ", " + std::to_string(icon.height) +
            ", " + span_of("WINDOW_ICON_RGBA", icon.rgba.size()) + "};\n";
  }

  // The macOS signing exceptions belong to packaging alone; they are only checked here.
  if (conf.contains("mac_signing")) {
    check_keys(conf["mac_signing"], "mac_signing", {"hardened_runtime_exceptions"});
    texts_at(conf["mac_signing"], "mac_signing", "hardened_runtime_exceptions");
  }

  std::string out;
  out += "// Generated by tarnwick-embed from " + config_file.filename().string() +
         ". Do not edit: change the configuration or the\n// embedded files and rebuild.\n";
  out += "#include <cstdint>\n#include <optional>\n#include <span>\n#include <utility>\n\n#include \"tarnwick/generated_config.hpp\"\n\n";
  out += "namespace {\n\n" + data + "}  // namespace\n\n";
  out += "shell::Config tarnwick::generated_config() {\n  shell::Config config;\n" + body + "  return config;\n}\n";
  return out;
}

}  // namespace

shell::Result<RgbaImage> decode_png(const fs::path& file) {
  auto loaded = load_pixbuf(file);
  if (!loaded) return std::unexpected(loaded.error());
  Pixbuf pixbuf = std::move(*loaded);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB) {
    return shell::fail(file.string() + ": expected 8-bit RGB(A) pixels");
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
    // An opaque image is still a valid icon; it gets a fully opaque alpha channel.
    pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
    if (!pixbuf) return shell::fail(file.string() + ": cannot add an alpha channel");
  }
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  image.rgba.reserve(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + row);
  }
  return image;
}

shell::Result<> resize_png(const fs::path& file, int side, const fs::path& output) {
  if (side <= 0) return shell::fail("the icon size must be positive");
  auto loaded = load_pixbuf(file);
  if (!loaded) return std::unexpected(loaded.error());
  Pixbuf scaled(gdk_pixbuf_scale_simple(loaded->get(), side, side, GDK_INTERP_HYPER));
  if (!scaled) return shell::fail(file.string() + ": scaling failed");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw_error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(scaled.get(), &buffer, &size, "png", &raw_error, nullptr);
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  std::unique_ptr<gchar, decltype(&g_free)> owned(buffer, &g_free);
  if (!saved) return shell::fail(output.string() + ": " + (error ? error->message : "cannot encode PNG"));
  return write_file_atomically(output, std::string_view(buffer, size));
}

shell::Result<std::string> generate_source(const fs::path& config_file) {
  try {
    return generate(config_file);
  } catch (const ConfigError& error) {
    return shell::fail(error.what());
  } catch (const nlohmann::json::exception& error) {
    return shell::fail(config_file.string() + ": " + error.what());
  } catch (const fs::filesystem_error& error) {
    return shell::fail(error.what());
  }
}

shell::Result<> write_file_atomically(const fs::path& output, std::string_view contents) {
  std::error_code error;
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), error);
  if (error) return shell::fail(output.parent_path().string() + ": " + error.message());
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) {
      fs::remove(temporary, error);
      return shell::fail(temporary.string() + ": write failed");
    }
  }
  fs::rename(temporary, output, error);
  if (error) return shell::fail(output.string() + ": " + error.message());
  return {};
}

}  // namespace tarnwick::embed
