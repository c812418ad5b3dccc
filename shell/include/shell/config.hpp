// The shell's application configuration: everything the shell needs to know about
// one application, produced once at start-up and moved into the build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// A semantic version as the package information carries it.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part, without the leading '-'
  std::string build;  // build metadata, without the leading '+'

  static Result<Version> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Version&) const = default;
};

struct PackageInfo {
  std::string product_name;
  Version version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// The largest window side, in logical pixels, that configuration or a page may ask for.
inline constexpr int MAX_WINDOW_SIDE = 16384;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// An opaque colour, eight bits a channel.
struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  // "#rrggbb", the form web pages and style sheets use, in either case.
  static Result<Colour> parse(std::string_view text);
  // "#rrggbb" in lower case.
  std::string to_string() const;
  bool operator==(const Colour&) const = default;
};

// One window the shell creates from configuration. Every field not set keeps the
// shell's default, which is what a desktop user expects of an ordinary window. The
// window manager places the window and it takes the focus when shown; there is no
// maximum size (GTK 4 offers none of the three to change).
struct WindowConfig {
  std::string label = "main";
  std::string title;
  // An app-relative path served by the asset server, or an absolute http(s) URL.
  std::string url = "index.html";
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  // What the window and its web view show until the page paints: the start page's own
  // background, so that the first frame already looks like the page. Without one the
  // window shows the theme's colour and the view white, for a frame or longer.
  std::optional<Colour> background;
  bool create = true;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool fullscreen = false;
  bool maximized = false;
};

// One embedded asset. The bytes are brotli-compressed and live for the whole process
// (they are compiled into the program).
struct Asset {
  std::string key;  // "/index.html"
  std::string mime_type;
  std::span<const std::uint8_t> compressed;
  // CSP sources ("'sha256-...'") for the page's inline scripts.
  std::vector<std::string> script_hashes;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// What page scripts may ask of the shell. A capability grants its permissions to the
// windows whose label matches one of `windows` (exact label or a pattern with '*'),
// and only for pages served by the shell's own asset server when `local` is true. Each
// window has exactly one web view, so windows are all a capability needs to name.
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> permissions;  // "event:default", "window:allow-create", ...
};

// An image as raw 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct Config {
  std::string identifier;  // reverse-DNS application id
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::vector<Asset> assets;
  std::vector<std::string> global_script_hashes;  // added to every page's script-src
  std::vector<CspDirective> csp;
  std::vector<Capability> capabilities;
  // Inject the global script interface into every page of a window; only local pages
  // are granted anything through it.
  bool global_api = true;
  std::optional<Image> default_window_icon;
  std::vector<std::string> bundle_icons;  // used by packaging, never read at run time
};

// The policy's text form: "name src src; name src; ...; name src;".
std::string csp_text(const std::vector<CspDirective>& policy);

}  // namespace shell
