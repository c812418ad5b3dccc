#include "observability/report.hpp"

#include <glib.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace observability {
namespace {

struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFree>;

struct ChecksumFree {
  void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
};

bool is_valid_utf8(std::string_view text) {
  // g_utf8_validate refuses NUL bytes inside the given length, though U+0000 is valid
  // UTF-8 (and JSON writes it as \u0000), so NUL is checked around.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nul = text.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr)) {
      return false;
    }
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return true;
}

// Applies a GLib text function to each NUL-free piece of `text` and joins the results
// with the NUL bytes kept. GLib's UTF-8 functions stop at a NUL byte, so without this
// "x\0password" would be handled as "x".
template <class Transform>
std::string around_nul_bytes(std::string_view text, Transform transform) {
  std::string result;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = text.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    GText part(transform(text.data() + start, static_cast<gssize>(end - start)));
    result += part.get();
    if (nul == std::string_view::npos) return result;
    result += '\0';
    start = nul + 1;
  }
}

// Replaces every invalid byte with U+FFFD, GLib's rule, keeping NUL bytes as they are.
std::string make_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return around_nul_bytes(text, g_utf8_make_valid);
}

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The full Unicode lower-case mapping by the root rules, whatever the process's locale
// or ICU's default one: under a Turkish locale "I" would become a dotless "\u0131", and
// "AUTHORIZATION" would no longer be a redacted key. An invalid key is lowered in its
// repaired form. The length is given, so a NUL byte is an ordinary character and what
// follows it is lowered too. Nothing when ICU fails.
std::optional<std::string> lower_case(std::string_view text) {
  const std::string valid = make_valid_utf8(text);
  if (valid.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapClose> root(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::nullopt;
  // Lower-casing rarely changes the length by much; one retry with the size ICU asks
  // for covers the keys that grow.
  std::string lowered(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    std::int32_t length = ucasemap_utf8ToLower(root.get(), lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                               valid.data(), static_cast<std::int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    lowered.resize(static_cast<std::size_t>(length));
    return lowered;
  }
  return std::nullopt;
}

bool is_redacted_key(std::string_view key) {
  // A key that cannot be lowered cannot be shown to be harmless.
  std::optional<std::string> lower = lower_case(key);
  if (!lower) return true;
  const std::string& lowered = *lower;
  for (std::string_view word : REDACTED_KEYS) {
    if (lowered == word) return true;
  }
  for (std::string_view fragment : REDACTED_KEY_FRAGMENTS) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Cuts a key to MAX_CONTEXT_KEY_BYTES bytes; when that would split a multi-byte
// character, the cut moves back to the start of that character.
std::string cut_key(const std::string& key) {
  if (key.size() <= MAX_CONTEXT_KEY_BYTES) return key;
  std::size_t length = MAX_CONTEXT_KEY_BYTES;
  while (length > 0 && (static_cast<unsigned char>(key[length]) & 0xC0) == 0x80) --length;
  return key.substr(0, length);
}

std::string location_text(const PanicInfo& info) {
  if (!info.location) return "unknown";
  // The file name is a path of the build machine, which need not be UTF-8; a context
  // value that cannot be written would cost the whole report.
  return make_valid_utf8(info.location->file) + ':' + std::to_string(info.location->line);
}

// The deliveries in flight in the whole process. A panicking thread waits for all of
// them, not only its own: when two threads panic at once, the first to finish its hook
// aborts the process, which would cut off the other's report. Never destroyed, so a
// delivery that outlives the wait touches nothing freed.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable ended_signal;
  int in_flight = 0;
};

Deliveries& deliveries() {
  static auto* instance = new Deliveries;
  return *instance;
}

}  // namespace

std::optional<std::string> read_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == count) return std::string(text.substr(0, i));
      ++characters;
    }
  }
  return std::string(text);
}

std::string compute_fingerprint(std::string_view source, std::string_view exception_type,
                                std::string_view stack_trace) {
  std::string input;
  input.append(source).append("|").append(exception_type).append("|");
  input += truncate_chars(stack_trace, FINGERPRINT_TRACE_CHARS);
  std::unique_ptr<GChecksum, ChecksumFree> checksum(g_checksum_new(G_CHECKSUM_SHA256));
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(input.data()), static_cast<gssize>(input.size()));
  // GLib writes the digest bytes in order as lowercase hex pairs.
  return g_checksum_get_string(checksum.get());
}

SanitizedContext sanitize_context(const ContextMap& context) {
  SanitizedContext kept;
  std::size_t total = 0;
  for (const auto& [key, value] : context) {
    if (is_redacted_key(key)) continue;
    std::size_t size = 0;
    try {
      size = value.dump().size();
    } catch (const nlohmann::json::exception&) {
      // A value with text that is not UTF-8 has no JSON form; it is left out rather
      // than let an exception out of the panic hook.
      continue;
    }
    if (total + size > MAX_CONTEXT_BYTES) break;
    total += size;
    kept.insert_or_assign(cut_key(key), value);
  }
  return kept;
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Before the epoch there is no timestamp the service would take; the epoch itself is
  // the closest valid one.
  std::time_t whole = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm utc{};
  // A time whose year does not fit the calendar's fields has no timestamp either; the
  // epoch stands in for it as for a time before it.
  if (gmtime_r(&whole, &utc) == nullptr) return "1970-01-01T00:00:00Z";
  // The longest text these fields give is far below the buffer's size.
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

ErrorReport build_error_report(const PanicInfo& info, const EnvironmentLookup& lookup, const WallClock& clock) {
  std::string location = location_text(info);
  // A message that is not valid UTF-8 would make the whole document unwritable; the
  // invalid bytes are replaced so that the report still goes out.
  std::string message = info.message ? make_valid_utf8(*info.message) : std::string("panic");
  ContextMap context{{"location", nlohmann::json(location)}};
  const std::string stack_trace;  // no stack trace is captured

  ErrorReport report;
  report.source = REPORT_SOURCE;
  report.environment = truncate_chars(lookup("TNWK_ENV").value_or(std::string(DEFAULT_ENVIRONMENT)), MAX_LABEL_CHARS);
  report.release = truncate_chars(lookup("TNWK_VERSION").value_or(std::string(DEFAULT_RELEASE)), MAX_LABEL_CHARS);
  report.level = REPORT_LEVEL;
  report.exception_type = REPORT_EXCEPTION_TYPE;
  report.message = truncate_chars(message, MAX_MESSAGE_CHARS);
  report.stack_trace = truncate_chars(stack_trace, MAX_STACK_TRACE_CHARS);
  report.fingerprint = compute_fingerprint(REPORT_SOURCE, REPORT_EXCEPTION_TYPE, stack_trace);
  report.context = sanitize_context(context);
  report.user_id_hash = "";
  report.timestamp = format_timestamp(clock());
  return report;
}

std::optional<std::string> serialize_report(const ErrorReport& report) {
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  for (const auto& [key, value] : report.context) context[key] = value;
  nlohmann::ordered_json document = {
      {"source", report.source},
      {"environment", report.environment},
      {"release", report.release},
      {"level", report.level},
      {"exception_type", report.exception_type},
      {"message", report.message},
      {"stack_trace", report.stack_trace},
      {"fingerprint", report.fingerprint},
      {"context", std::move(context)},
      {"user_id_hash", report.user_id_hash},
      {"timestamp", report.timestamp},
  };
  try {
    // Compact, non-ASCII written as itself; the writer refuses invalid UTF-8.
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void report_panic(const PanicInfo& info, const PanicHook& previous) {
  report_panic(info, previous, compiled_in_endpoint());
}

void report_panic(const PanicInfo& info, const PanicHook& previous, const ReportEndpoint& endpoint) {
  report_panic(info, previous, endpoint, [&info] {
    return serialize_report(build_error_report(info, read_environment, std::chrono::system_clock::now));
  });
}

void report_panic(const PanicInfo& info, const PanicHook& previous, const ReportEndpoint& endpoint,
                  const ReportWriter& write_report) {
  Deliveries& state = deliveries();
  // This report counts as in flight from the moment its panic reaches the hook, not
  // only once its delivery has started: another thread that panicked at the same time
  // and is done first must not abort the process while this one is still being built.
  {
    std::lock_guard lock(state.mutex);
    ++state.in_flight;
  }
  auto finished = [&state] {
    std::lock_guard lock(state.mutex);
    --state.in_flight;
    state.ended_signal.notify_all();
  };
  std::optional<std::string> body = write_report();
  // The limits on every part keep a built report well below the cap; the check stays
  // so that nothing larger ever leaves, whatever a later field adds.
  if (body && body->size() <= MAX_REPORT_BYTES) {
    try {
      std::thread([body = std::move(*body), endpoint, finished]() mutable {
        send_error_report(std::move(body), endpoint);
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // The process is already going down; without a delivery thread there is nothing
      // sensible left to do in the hook.
      std::abort();
    }
  } else {
    finished();
  }
  if (previous) previous(info);
  // The process aborts as soon as this hook returns, which would cut every delivery
  // off; give them a bounded time to finish first.
  std::unique_lock lock(state.mutex);
  state.ended_signal.wait_for(lock, REPORT_SEND_TIMEOUT, [&] { return state.in_flight == 0; });
}

void install_error_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    install_terminate_handler();
    PanicHook previous = take_hook();
    set_hook([previous = std::move(previous)](const PanicInfo& info) { report_panic(info, previous); });
  });
}

}  // namespace observability
