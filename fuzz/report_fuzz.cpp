// The whole report builder on arbitrary panics, environments and clocks: the report is
// always writable, its fields keep their shapes and limits, and every report fits the
// size cap whatever the labels (so it is always sent).
#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "invariant.hpp"
#include "utf8.hpp"
#include "observability/report.hpp"

namespace {

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  // A byte starts a character unless its top two bits are 10, so only lead bytes are counted: "é"
  // is C3 A9 and counts once.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

// The panic location is drawn first, then the optional labels and a clock offset; the message
// comes last because ConsumeRemainingBytesAsString takes every byte left.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  observability::PanicInfo info;
  if (input.ConsumeBool()) {
    observability::PanicLocation location;
    location.file = input.ConsumeRandomLengthString(256);
    location.line = input.ConsumeIntegral<std::uint32_t>();
    location.column = input.ConsumeIntegral<std::uint32_t>();
    info.location = location;
  }
  // The lookup's contract: a value is given only when it is valid UTF-8.
  std::optional<std::string> environment, release;
  if (input.ConsumeBool()) environment = input.ConsumeRandomLengthString(1024);
  if (input.ConsumeBool()) release = input.ConsumeRandomLengthString(1024);
  // A dropped value counts as unset, so the report must fall back to the defaults checked below.
  if (environment && !is_utf8(*environment)) environment.reset();
  if (release && !is_utf8(*release)) release.reset();
  // Any signed nanosecond count is allowed, so instants on both sides of the epoch reach the
  // builder.
  auto since_epoch = std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>());
  if (input.ConsumeBool()) info.message = input.ConsumeRemainingBytesAsString();

  // Only these two names return a value; any other name reads as unset.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TNWK_ENV") return environment;
    if (std::string_view(name) == "TNWK_VERSION") return release;
    return std::nullopt;
  };
  // Returns the same instant on every call.
  auto clock = [&] { return std::chrono::system_clock::time_point(since_epoch); };
  observability::ErrorReport report = observability::build_error_report(info, lookup, clock);

  check(report.source == "shell" && report.level == "error" && report.exception_type == "panic");
  // Each label is the given value or its default, cut to MAX_LABEL_CHARS characters.
  check(report.environment ==
        observability::truncate_chars(environment.value_or("production"), observability::MAX_LABEL_CHARS));
  check(report.release == observability::truncate_chars(release.value_or(std::string(observability::DEFAULT_RELEASE)),
                                                        observability::MAX_LABEL_CHARS));
  check(is_utf8(report.message));
  // Counted in characters with the helper above, not in bytes.
  check(characters(report.message) <= observability::MAX_MESSAGE_CHARS);
  if (!info.message) check(report.message == "panic");
  check(report.fingerprint.size() == 64 &&
        report.fingerprint.find_first_not_of("0123456789abcdef") == std::string::npos);
  // Static, so the pattern is compiled once for all runs.
  static const std::regex TIMESTAMP("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  check(std::regex_match(report.timestamp, TIMESTAMP));
  // Holds whether or not a location was drawn.
  check(report.context.size() == 1 && report.context.count("location") == 1);

  std::optional<std::string> body = observability::serialize_report(report);
  check(body.has_value());
  check(body->size() <= observability::MAX_REPORT_BYTES);
  auto parsed = nlohmann::json::parse(*body);
  // Eleven top-level fields; serialisation must keep every one, the message included, within
  // MAX_REPORT_BYTES.
  check(parsed.size() == 11);
  check(parsed.at("message") == report.message);
  return 0;
}
