// Error reports: the panic hook that turns each panic into a redacted, size-capped
// JSON document and hands it to delivery, and the pure pieces it is built from.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "observability/delivery.hpp"
#include "observability/panic.hpp"
#include "observability/project_version.hpp"

namespace observability {

// Limits. A character is one Unicode scalar value; a cut by characters never splits one.
inline constexpr std::size_t MAX_MESSAGE_CHARS = 2000;
inline constexpr std::size_t MAX_STACK_TRACE_CHARS = 32768;
inline constexpr std::size_t FINGERPRINT_TRACE_CHARS = 200;
// "environment" and "release" (TNWK_ENV, TNWK_VERSION). Together with the other limits
// this keeps every report below MAX_REPORT_BYTES, however long the variables are.
inline constexpr std::size_t MAX_LABEL_CHARS = 200;
inline constexpr std::size_t MAX_CONTEXT_KEY_BYTES = 60;
inline constexpr std::size_t MAX_CONTEXT_BYTES = 16384;
inline constexpr std::size_t MAX_REPORT_BYTES = 65536;

// Context keys that are never reported, compared with the Unicode lower-case form of
// the key: whole-key matches and fragments found anywhere in the key.
inline constexpr std::array<std::string_view, 6> REDACTED_KEYS = {"email",  "token",    "secret",
                                                                  "cookie", "password", "authorization"};
inline constexpr std::array<std::string_view, 3> REDACTED_KEY_FRAGMENTS = {"license", "api_key", "apikey"};

// The layer in which panics are caught: our window shell.
inline constexpr std::string_view REPORT_SOURCE = "shell";
inline constexpr std::string_view REPORT_LEVEL = "error";
inline constexpr std::string_view REPORT_EXCEPTION_TYPE = "panic";
inline constexpr std::string_view DEFAULT_ENVIRONMENT = "production";
// Without TNWK_VERSION a report names the version of the program that sent it.
inline constexpr std::string_view DEFAULT_RELEASE = PROJECT_VERSION;

inline constexpr std::string_view REPORT_ENDPOINT_PATH = "/telemetry/error";
// Bounds one delivery up to the response head, and also how long a panicking thread
// waits for its report.
inline constexpr std::chrono::milliseconds REPORT_SEND_TIMEOUT{2000};

// Free-form context of a report; iteration order is whatever the hash map gives.
using ContextMap = std::unordered_map<std::string, nlohmann::json>;
// The redacted context, keys in ascending byte order (std::string compares its
// characters as unsigned bytes).
using SanitizedContext = std::map<std::string, nlohmann::json>;

struct ErrorReport {
  std::string source;
  std::string environment;
  std::string release;
  std::string level;
  std::string exception_type;
  std::string message;
  std::string stack_trace;
  std::string fingerprint;
  SanitizedContext context;
  std::string user_id_hash;
  std::string timestamp;
};

// Looks an environment variable up: its value when it is set and valid UTF-8, nothing
// otherwise.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

std::optional<std::string> read_environment(const char* name);

// Puts the panic hook in place, once per process: the hook that was installed before
// becomes the previous hook that every report hands the panic on to. Later calls do
// nothing. Also installs the terminate handler. Any thread.
void install_error_hook();

// The installed hook's body: builds and serialises the report, starts its delivery to
// the compiled-in endpoint on a detached thread, calls `previous`, then waits at most
// REPORT_SEND_TIMEOUT for every delivery in flight (its own and those of panics on other
// threads) to end. Runs on the panicking thread.
void report_panic(const PanicInfo& info, const PanicHook& previous);

// The same, delivering to `endpoint`.
void report_panic(const PanicInfo& info, const PanicHook& previous, const ReportEndpoint& endpoint);

// Gives the serialised report of one panic, or nothing when it cannot be written.
using ReportWriter = std::function<std::optional<std::string>()>;

// The same, with the document that `write_report` gives in place of the one built from
// the panic, the environment and the clock; the size cap and everything after it apply
// to it unchanged.
void report_panic(const PanicInfo& info, const PanicHook& previous, const ReportEndpoint& endpoint,
                  const ReportWriter& write_report);

// The report for one panic, from its record, the environment and the clock.
ErrorReport build_error_report(const PanicInfo& info, const EnvironmentLookup& lookup, const WallClock& clock);

// Compact JSON of the report, fields in their fixed order; nothing when a text in it
// cannot be encoded.
std::optional<std::string> serialize_report(const ErrorReport& report);

// Drops redacted keys, cuts long keys and keeps values while their compact JSON fits
// in MAX_CONTEXT_BYTES, visiting entries in the map's own order.
SanitizedContext sanitize_context(const ContextMap& context);

// 64 lowercase hex digits: SHA-256 of "<source>|<exception type>|<first 200 characters
// of the stack trace>".
std::string compute_fingerprint(std::string_view source, std::string_view exception_type, std::string_view stack_trace);

// The first `count` characters of UTF-8 `text`, or all of it when it is shorter.
std::string truncate_chars(std::string_view text, std::size_t count);

// RFC 3339 in UTC with whole seconds, e.g. "2025-03-07T09:05:00Z". A time before
// 1970-01-01T00:00:00Z is written as that instant.
std::string format_timestamp(std::chrono::system_clock::time_point time);

}  // namespace observability
