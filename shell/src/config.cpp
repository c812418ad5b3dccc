/*
 * Parses and prints configuration values: colours written #rrggbb, versions in the
 * MAJOR.MINOR.PATCH-pre+build form, and Content-Security-Policy text. Parsing is strict, and each
 * error names the text it refused. The to_string methods write the canonical form back out.
 */
#include <charconv>
#include <string>

#include "shell/config.hpp"

namespace shell {
namespace {

// "0" is accepted and "007" refused. from_chars rejects signs and non-digits, and fails on values
// beyond uint64. The end check refuses trailing text such as "1a".
Result<std::uint64_t> parse_number(std::string_view part) {
  if (part.empty()) return fail("empty version number");
  if (part.size() > 1 && part.front() == '0') return fail("leading zero in version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return fail("invalid version number '" + std::string(part) + "'");
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; in a pre-release, a numeric identifier
// has no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  // An empty identifier is refused, so "a..b", ".a" and "a." all fail. In a pre-release "rc.01"
  // fails, while in build metadata "001" is allowed.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view ident = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return false;
    bool numeric = ident.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric_without_leading_zero && numeric && ident.size() > 1 && ident.front() == '0') return false;
    for (char c : ident) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Colour> Colour::parse(std::string_view text) {
  const auto refuse = [&] { return fail("a colour is written #rrggbb, not '" + std::string(text) + "'"); };
  // Exactly seven characters with a leading '#'; the short "#abc" form is refused.
  if (text.size() != 7 || text.front() != '#') return refuse();
  std::uint8_t channels[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    // Channel i is read from the character pairs 1-2, 3-4 and 5-6. For "1a", the high digit is 1
    // and the low is 10, giving 26.
    const int high = hex_digit(text[1 + 2 * i]), low = hex_digit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return refuse();
    channels[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return Colour{channels[0], channels[1], channels[2]};
}

std::string Colour::to_string() const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "#";
  for (std::uint8_t channel : {red, green, blue}) {
    // Digits are always lowercase, so "#ABCDEF" parses and prints back as "#abcdef".
    text += DIGITS[channel >> 4];
    text += DIGITS[channel & 0xF];
  }
  return text;
}

Result<Version> Version::parse(std::string_view text) {
  Version version;
  // Build metadata is split off first, at the first '+', so a '-' inside it ("1.0.0+build-5") is
  // not taken as a pre-release. The pre-release then starts at the first '-' of what remains, so
  // "1.0.0-alpha-1" has pre-release "alpha-1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return fail("invalid build metadata in version '" + std::string(text) + "'");
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre, true)) return fail("invalid pre-release in version '" + std::string(text) + "'");
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return fail("version must have three numbers: '" + std::string(text) + "'");
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return version;
}

std::string Version::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) text += "-" + pre;
  if (!build.empty()) text += "+" + build;
  return text;
}

// Directives are separated by a space and each one ends with ';'. For example, default-src 'self'
// followed by script-src 'nonce-x' gives "default-src 'self'; script-src 'nonce-x';". An empty
// policy gives empty text.
std::string csp_text(const std::vector<CspDirective>& policy) {
  std::string text;
  for (const auto& directive : policy) {
    if (!text.empty()) text += ' ';
    text += directive.name;
    for (const auto& source : directive.sources) {
      text += ' ';
      text += source;
    }
    text += ';';
  }
  return text;
}

}  // namespace shell
