/*
 * Build-time steps with no mutable state, so they can run in any order. inline_scripts finds a
 * page's inline script texts, and script_hash_source turns each one into a content-security-policy
 * source. read_policy and read_version check configuration values. cpp_string_literal,
 * mime_type_for and brotli_compress prepare assets to be compiled in. The script scan first
 * normalises newlines, then uses tag_at to recognise tags, read_opening_tag to find where an
 * opening tag ends and what attributes it has, and find_end_tag to jump to the end tag.
 */
#include "embed.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include <brotli/encode.h>
#include <glib.h>

namespace tarnwick::embed {
namespace {

// These are the HTML parser's ASCII white space characters. No other byte, including any non-ASCII
// byte, counts as space.
constexpr std::string_view SPACE_CHARS = " \t\n\f\r";

bool is_space(char c) { return SPACE_CHARS.find(c) != std::string_view::npos; }

// Lower-cases ASCII only. Every other byte, including each byte of a multi-byte character, passes
// through unchanged, whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lower-cased, so `word` must already be lower case: "SCRIPT" matches "script",
// but nothing matches "Script". A word that would run past the end of the text never matches.
bool equals_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// True when a tag named `name` ("script", or "/script" for the end tag) starts at
// `at`: the name must be followed by white space, '/', '>' or the end of the text,
// so that "<scripts>" is not taken for a script.
bool tag_at(std::string_view html, std::size_t at, std::string_view name) {
  // `at` must index a character; every caller passes a position where find located '<'.
  if (html[at] != '<' || !equals_ignoring_case(html, at + 1, name)) return false;
  std::size_t after = at + 1 + name.size();
  // For "<scripts>", `after` points at the final 's', so no tag is found. For "<SCRIPT>" or
  // "<script" at the very end of the text, a tag is found.
  return after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>';
}

// The HTML parser turns CR LF and lone CR into LF before anything else, so the text a
// browser hashes has only line feeds whatever the file's line endings are.
std::string normalise_newlines(std::string_view text) {
  // "a\r\nb\rc" becomes "a\nb\nc". Skipping the LF after a CR keeps a CR LF pair from becoming two
  // line feeds.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct OpeningTag {
  // Stays npos when the text ends before a '>' closes the tag, and callers take that as an
  // unclosed tag.
  std::size_t end = std::string_view::npos;  // index just after '>'
  std::set<std::string> attributes;          // lower-case names
};

// Reads the attributes of an opening tag whose name ends at `at`, honouring quoted
// values, which may contain '>'.
OpeningTag read_opening_tag(std::string_view html, std::size_t at) {
  OpeningTag tag;
  std::size_t i = at;
  // Each pass reads one attribute name and, when a '=' follows it, skips that attribute's value.
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      break;
    }
    std::string name;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') {
      name += lower(html[i]);
      ++i;
    }
    // A stray '=' where a name should begin belongs to the name, as in a browser.
    if (name.empty() && i < html.size() && html[i] == '=') name += html[i++];
    // A name is stored even without a value, and a repeated attribute is kept once by the set.
    tag.attributes.insert(name);
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      // A quoted value is skipped to its matching quote, so <script data-x="a>b"> ends after the
      // second '>'. A quote that is never closed jumps to the end, so the tag stays unclosed. An
      // unquoted value ends at space or '>' but not at '/', so src=a/b.js stays one value.
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        std::size_t close = html.find(html[i], i + 1);
        i = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return tag;
}

// Where the end tag of a raw-text element begins, searching from `from`.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view end_name) {
  // Every '<' from `from` onwards is tried. The end name carries its '/' and needs the same
  // boundary after it, so "</scripts>" does not end a script.
  for (std::size_t i = html.find('<', from); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (tag_at(html, i, end_name)) return i;
  }
  return std::string_view::npos;
}

// Elements whose contents the HTML parser reads as plain text, so a "<script" inside
// them (in a style sheet, say) is not a script.
constexpr std::array<std::string_view, 8> RAW_TEXT_ELEMENTS = {
    "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};

// These deleters let unique_ptr release GLib allocations on every return path.
template <class T>
struct GFreeDeleter {
  void operator()(T* p) const { g_free(p); }
};

struct ChecksumDeleter {
  void operator()(GChecksum* c) const { g_checksum_free(c); }
};

}  // namespace

shell::Result<std::vector<std::string>> inline_scripts(std::string_view raw_html) {
  // The scan runs on the normalised copy, so the texts it returns are those a browser hashes.
  const std::string html = normalise_newlines(raw_html);
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string::npos) {
    // A "<script" inside a comment is not collected. An unclosed comment ends the scan with the
    // scripts found so far.
    if (html.compare(pos, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", pos + 4);
      if (close == std::string::npos) break;
      pos = close + 3;
      continue;
    }
    if (tag_at(html, pos, "script")) {
      // pos + 7 is just past "<script", which is seven characters.
      OpeningTag tag = read_opening_tag(html, pos + 7);
      if (tag.end == std::string::npos) return shell::fail("a script element's opening tag is not closed");
      std::size_t close = find_end_tag(html, tag.end, "/script");
      if (close == std::string::npos) return shell::fail("a script element has no closing </script>");
      // The text runs from just after the opening tag's '>' to the '<' of the end tag, and may be
      // empty.
      if (!tag.attributes.contains("src")) scripts.push_back(html.substr(tag.end, close - tag.end));
      // The scan resumes just after the end tag's '<', so nothing inside the script is scanned
      // again.
      pos = close + 1;
      continue;
    }
    // The contents of raw-text elements are skipped. An unclosed one ends the scan quietly, where
    // an unclosed script fails.
    auto raw = std::ranges::find_if(RAW_TEXT_ELEMENTS, [&](std::string_view name) { return tag_at(html, pos, name); });
    if (raw != RAW_TEXT_ELEMENTS.end()) {
      OpeningTag tag = read_opening_tag(html, pos + 1 + raw->size());
      if (tag.end == std::string::npos) break;
      std::size_t close = find_end_tag(html, tag.end, "/" + std::string(*raw));
      if (close == std::string::npos) break;
      pos = close + 1;
      continue;
    }
    ++pos;
  }
  return scripts;
}

// Hashes exactly the bytes given. The 32-byte digest base64-encodes to 44 characters ending in one
// '=', so the result is always 55 characters long.
std::string script_hash_source(std::string_view script) {
  std::unique_ptr<GChecksum, ChecksumDeleter> checksum(g_checksum_new(G_CHECKSUM_SHA256));
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  std::array<guint8, 32> digest{};
  gsize length = digest.size();
  // `length` goes in as the buffer's capacity and comes back as the number of digest bytes
  // written.
  g_checksum_get_digest(checksum.get(), digest.data(), &length);
  std::unique_ptr<gchar, GFreeDeleter<gchar>> base64(g_base64_encode(digest.data(), length));
  return "'sha256-" + std::string(base64.get()) + "'";
}

// For example, [{"directive":"script-src","allow":["'self'"]}] gives one directive with one
// source. An empty list gives an empty policy, and an empty "allow" list is accepted.
shell::Result<std::vector<shell::CspDirective>> read_policy(const nlohmann::json& entries) {
  if (!entries.is_array()) return shell::fail("content_security: expected a list of directives");
  std::vector<shell::CspDirective> policy;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    // The size check rejects any entry that has a key besides the two required ones.
    if (!entry.is_object() || !entry.contains("directive") || !entry.contains("allow") || entry.size() != 2 ||
        !entry["directive"].is_string() || !entry["allow"].is_array()) {
      return shell::fail("content_security: each entry needs exactly \"directive\" (text) and \"allow\" (list)");
    }
    shell::CspDirective directive{entry["directive"].get<std::string>(), {}};
    // Only 'a' to 'z' and '-' are allowed, so "Script-Src" and "script_src" both fail.
    const bool name_ok = !directive.name.empty() && std::ranges::all_of(directive.name, [](char c) {
      return (c >= 'a' && c <= 'z') || c == '-';
    });
    if (!name_ok) return shell::fail("content_security: invalid directive name \"" + directive.name + "\"");
    // A name already in `seen` fails, even when its sources differ.
    if (!seen.insert(directive.name).second) {
      return shell::fail("content_security: directive \"" + directive.name + "\" appears twice");
    }
    for (const auto& source : entry["allow"]) {
      if (!source.is_string()) return shell::fail("content_security: " + directive.name + ": sources must be text");
      auto text = source.get<std::string>();
      // In a policy, white space separates sources, ';' separates directives and ',' separates
      // policies, so a source containing any of them would change the policy's structure.
      const bool source_ok = !text.empty() && std::ranges::none_of(text, [](char c) {
        return is_space(c) || c == ';' || c == ',';
      });
      if (!source_ok) return shell::fail("content_security: " + directive.name + ": invalid source \"" + text + "\"");
      directive.sources.push_back(std::move(text));
    }
    policy.push_back(std::move(directive));
  }
  return policy;
}

shell::Result<shell::Version> read_version(std::string_view text) {
  auto version = shell::Version::parse(text);
  // The parser's own reason is kept after the offending text.
  if (!version) return shell::fail("application.version \"" + std::string(text) + "\" is not a semantic version: " + version.error().text);
  return version;
}

// '"' comes out as "\042", and a byte of 0x80 as "\200".
std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      // Octal escapes take at most three digits, so unlike \x they can never swallow
      // a digit that follows them.
      out += '\\';
      // A byte shifted right by 6 is at most 3, so every escape has exactly three octal digits.
      out += static_cast<char>('0' + ((byte >> 6) & 7));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    }
  }
  out += '"';
  return out;
}

std::string mime_type_for(const std::filesystem::path& file) {
  static const std::array<std::pair<std::string_view, std::string_view>, 18> TYPES = {{
      {".html", "text/html"},       {".htm", "text/html"},         {".css", "text/css"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".txt", "text/plain"},        {".wasm", "application/wasm"},
  }};
  // The extension includes its dot and is compared in lower case, so "Logo.PNG" gives image/png.
  // Only the last extension counts, so "app.min.js" is ".js". A file with no extension, or an
  // unlisted one, gets application/octet-stream.
  std::string extension = file.extension().string();
  std::ranges::transform(extension, extension.begin(), lower);
  for (const auto& [ext, type] : TYPES) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

shell::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view data, bool text) {
  // The buffer is sized to Brotli's worst-case bound plus slack. `size` goes in as its capacity
  // and comes back as the number of bytes written.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
  std::size_t size = out.size();
  // `text` selects Brotli's text mode hint in place of the generic mode.
  const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                                        data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  if (!ok) return shell::fail("brotli compression failed");
  // Trimmed to the bytes actually written.
  out.resize(size);
  return out;
}

}  // namespace tarnwick::embed
