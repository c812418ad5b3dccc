// The context redaction on arbitrary keys and values: no redacted key survives under
// any spelling, kept keys are cut at a character boundary to at most 60 bytes, the
// budget holds, and the kept context can always be written.
#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "invariant.hpp"
#include "observability/report.hpp"

namespace {

nlohmann::json make_value(FuzzedDataProvider& input, int depth) {
  switch (input.ConsumeIntegralInRange(0, depth > 2 ? 4 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return input.ConsumeBool();
    case 2:
      return input.ConsumeIntegral<std::int64_t>();
    case 3:
      return input.ConsumeFloatingPoint<double>();
    case 4:
      return input.ConsumeRandomLengthString(64);
    case 5: {
      nlohmann::json array = nlohmann::json::array();
      for (int n = input.ConsumeIntegralInRange(0, 3); n > 0; --n) array.push_back(make_value(input, depth + 1));
      return array;
    }
    default: {
      nlohmann::json object = nlohmann::json::object();
      for (int n = input.ConsumeIntegralInRange(0, 3); n > 0; --n)
        object[input.ConsumeRandomLengthString(16)] = make_value(input, depth + 1);
      return object;
    }
  }
}

bool is_redacted(const std::string& key) {
  std::string valid = key;
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) {
    gchar* repaired = g_utf8_make_valid(key.data(), static_cast<gssize>(key.size()));
    valid = repaired;
    g_free(repaired);
  }
  gchar* lowered = g_utf8_strdown(valid.c_str(), -1);
  std::string lower = lowered;
  g_free(lowered);
  for (auto word : observability::REDACTED_KEYS)
    if (lower == word) return true;
  for (auto fragment : observability::REDACTED_KEY_FRAGMENTS)
    if (lower.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  observability::ContextMap context;
  while (input.remaining_bytes() > 0 && context.size() < 64) {
    std::string key = input.ConsumeRandomLengthString(96);
    context.insert_or_assign(std::move(key), make_value(input, 0));
  }

  observability::SanitizedContext kept = observability::sanitize_context(context);

  std::size_t total = 0;
  for (const auto& [key, value] : kept) {
    check(key.size() <= observability::MAX_CONTEXT_KEY_BYTES);
    // The kept key is an input key that is not redacted, or a cut of one that ends at
    // the start of a character (or at nothing, for a key of continuation bytes only).
    bool from_input = false;
    for (const auto& [original, original_value] : context) {
      if (is_redacted(original) || !original.starts_with(key)) continue;
      if (original.size() == key.size()) from_input = true;
      if (original.size() > observability::MAX_CONTEXT_KEY_BYTES &&
          (key.empty() || (static_cast<unsigned char>(original[key.size()]) & 0xC0) != 0x80)) {
        from_input = true;
      }
    }
    if (!from_input) {
      auto hex = [](const std::string& t) { std::string o; char b[4]; for (unsigned char c : t) { std::snprintf(b, sizeof b, "%02x", c); o += b; } return o; };
      std::fprintf(stderr, "kept %s\n", hex(key).c_str());
      for (const auto& [original, v] : context) std::fprintf(stderr, "orig %s redacted=%d\n", hex(original).c_str(), is_redacted(original));
    }
    check(from_input);
    total += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  }
  check(total <= observability::MAX_CONTEXT_BYTES);

  observability::ErrorReport report;
  report.context = kept;
  // A context value must never make the whole report unwritable.
  (void)observability::serialize_report(report);
  return 0;
}
