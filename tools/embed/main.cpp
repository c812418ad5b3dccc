// tarnwick-embed: run by the build, never shipped.
//
//   tarnwick-embed generate <tarnwick.conf.json> <app_config.cpp>
//   tarnwick-embed resize <icon.png> <side> <out.png>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "embed.hpp"

namespace {

// Prints both command forms to standard error and returns 2, which tells a usage mistake apart
// from a command that ran and failed (1).
int usage() {
  (void)std::fputs("usage: tarnwick-embed generate <config.json> <output.cpp>\n"
             "       tarnwick-embed resize <input.png> <side> <output.png>\n",
             stderr);
  return 2;
}

int report(const shell::Error& error) {
  (void)std::fprintf(stderr, "tarnwick-embed: %s\n", error.text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick::embed;
  // Without a mode argument the mode is empty, so it matches neither command and falls through to
  // usage.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) {
    auto source = generate_source(argv[2]);
    if (!source) return report(source.error());
    // The output is written only after generation succeeded, through a ".tmp" file that is renamed
    // over the target.
    auto written = write_file_atomically(argv[3], *source);
    return written ? 0 : report(written.error());
  }
  if (mode == "resize" && argc == 5) {
    const std::string_view text = argv[3];
    int side = 0;
    // The whole argument must parse: "64px" or an empty text gives usage, while 0 or a negative
    // side reaches resize_png, which refuses it.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), side);
    if (ec != std::errc() || end != text.data() + text.size()) return usage();
    auto written = resize_png(argv[2], side, argv[4]);
    return written ? 0 : report(written.error());
  }
  return usage();
}
