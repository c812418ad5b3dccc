// The build-time generator that turns tarnwick.conf.json, the embedded page directory
// and the window icon into C++ source. The pure steps are exposed here so that they can
// be tested without running the tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/config.hpp"
#include "shell/result.hpp"

namespace tarnwick::embed {

// The side length of the window icon that the configuration compiles in.
inline constexpr std::uint32_t WINDOW_ICON_SIDE = 512;

// The text of every inline script of an HTML page, in document order, exactly as a
// browser hashes it: everything between the end of the opening tag and "</script",
// with line breaks normalised to line feeds the way the HTML parser does before any
// script sees its text. Scripts with a src attribute are external and are skipped.
// Fails for a script element that is never closed.
shell::Result<std::vector<std::string>> inline_scripts(std::string_view html);

// The content-security-policy source that admits a script with this exact text:
// "'sha256-<standard base64 of the SHA-256 digest, with padding>'".
std::string script_hash_source(std::string_view script);

// The policy's directives in order, checked: each directive has a lower-case name
// that appears once, and no source contains white space, ';' or ','.
shell::Result<std::vector<shell::CspDirective>> read_policy(const nlohmann::json& entries);

// The package version, which must be a semantic version.
shell::Result<shell::Version> read_version(std::string_view text);

// A C++ string literal (with quotes) whose characters are exactly `bytes`.
std::string cpp_string_literal(std::string_view bytes);

// The media type an asset is served with, from its file name.
std::string mime_type_for(const std::filesystem::path& file);

// Brotli at its highest quality, as the assets are stored in the program.
shell::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view data, bool text);

// A PNG image decoded into 8-bit RGBA rows without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
shell::Result<RgbaImage> decode_png(const std::filesystem::path& file);

// Writes `file` scaled to side x side pixels as a PNG; packaging's icon sizes come
// from here so that the build needs no image tool besides the library.
shell::Result<> resize_png(const std::filesystem::path& file, int side, const std::filesystem::path& output);

// Reads the configuration file, the page directory and the icon it names (paths in
// it are relative to the file's directory) and returns the source of
// `tarnwick::generated_config()`.
shell::Result<std::string> generate_source(const std::filesystem::path& config_file);

// Replaces `output` with `contents` in one step, so that a failed build never leaves a
// half-written file that looks up to date.
shell::Result<> write_file_atomically(const std::filesystem::path& output, std::string_view contents);

}  // namespace tarnwick::embed
