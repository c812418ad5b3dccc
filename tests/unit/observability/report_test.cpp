// The pure pieces of an error report: cutting, hashing, redaction, the document and
// its exact bytes.
#include "observability/report.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>
#include <unicode/utypes.h>

#include <chrono>
#include <clocale>
#include <map>
#include <regex>
#include <string>

#ifndef TEST_PROJECT_VERSION
#error "TEST_PROJECT_VERSION must be the project's version, as the build knows it"
#endif

namespace observability {
namespace {

using namespace std::chrono_literals;

// 2025-03-07T09:05:00Z
constexpr std::chrono::sys_seconds FIXED_TIME{std::chrono::seconds{1741338300}};

EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    if (auto found = values.find(name); found != values.end()) return found->second;
    return std::nullopt;
  };
}

ErrorReport report_for(const PanicInfo& info, const EnvironmentLookup& lookup = environment({})) {
  return build_error_report(info, lookup, [] { return std::chrono::system_clock::time_point(FIXED_TIME); });
}

PanicInfo text_panic(std::string message) {
  return PanicInfo{std::move(message), PanicLocation{"src/lib/launcher.cpp", 42, 7}};
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(TruncateChars, CutsByCharactersNeverInsideOne) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"h\u00e9\u20ac\U0001F600x", 4, "h\u00e9\u20ac\U0001F600"},
      {"\U0001F600\U0001F600", 1, "\U0001F600"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.count), c.expected) << c.text;
}

TEST(ReportMessage, IsCutToTwoThousandCharactersNotBytes) {
  EXPECT_EQ(report_for(text_panic(std::string(2500, 'm'))).message, std::string(2000, 'm'));
  // 2000 four-byte characters are 8000 bytes, still within the limit.
  std::string emoji = repeat("\U0001F600", 2000);
  EXPECT_EQ(report_for(text_panic(emoji)).message, emoji);
  EXPECT_EQ(report_for(text_panic(emoji + "!")).message, emoji);
}

TEST(ReportMessage, InvalidUtf8IsRepairedSoTheReportCanBeWritten) {
  ErrorReport report = report_for(text_panic(std::string("bad \xff\xfe end \xc3")));
  EXPECT_EQ(report.message, "bad \uFFFD\uFFFD end \uFFFD");
  std::optional<std::string> bytes = serialize_report(report);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"message\":\"bad \uFFFD\uFFFD end \uFFFD\""), std::string::npos);
  // A NUL byte is valid UTF-8 and stays, written as an escape.
  EXPECT_EQ(report_for(text_panic(std::string("a\0b\xff", 4))).message, std::string("a\0b\uFFFD", 6));
}

TEST(ReportFields, FixedValuesLocationAndNonTextPayload) {
  ErrorReport report = report_for(text_panic("unable to create thread"));
  EXPECT_EQ(report.source, "shell");
  EXPECT_EQ(report.level, "error");
  EXPECT_EQ(report.exception_type, "panic");
  EXPECT_EQ(report.message, "unable to create thread");
  EXPECT_EQ(report.stack_trace, "");
  EXPECT_EQ(report.user_id_hash, "");
  EXPECT_EQ(report.timestamp, "2025-03-07T09:05:00Z");
  // The column is not part of the location.
  EXPECT_EQ(report.context, (SanitizedContext{{"location", "src/lib/launcher.cpp:42"}}));

  ErrorReport opaque = report_for(PanicInfo{std::nullopt, std::nullopt});
  EXPECT_EQ(opaque.message, "panic");
  EXPECT_EQ(opaque.context, (SanitizedContext{{"location", "unknown"}}));
}

TEST(ReportFields, EnvironmentAndReleaseComeFromTheirVariables) {
  ErrorReport defaults = report_for(text_panic("x"), environment({}));
  EXPECT_EQ(defaults.environment, "production");
  // Without TNWK_VERSION the release is the project's version.
  EXPECT_EQ(defaults.release, TEST_PROJECT_VERSION);

  ErrorReport set = report_for(text_panic("x"), environment({{"TNWK_ENV", ""}, {"TNWK_VERSION", "2.4.1-rc1"}}));
  EXPECT_EQ(set.environment, "");
  EXPECT_EQ(set.release, "2.4.1-rc1");
}

// Both labels are cut like the message, by characters, so that a long value costs its
// tail and never the whole report.
TEST(ReportFields, EnvironmentAndReleaseAreCutToTheLabelLimit) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(MAX_LABEL_CHARS, 'v'), std::string(MAX_LABEL_CHARS, 'v')},
      {std::string(MAX_LABEL_CHARS + 1, 'v'), std::string(MAX_LABEL_CHARS, 'v')},
      {repeat("\U0001F600", MAX_LABEL_CHARS), repeat("\U0001F600", MAX_LABEL_CHARS)},
      {repeat("\U0001F600", MAX_LABEL_CHARS) + "\u00e9", repeat("\U0001F600", MAX_LABEL_CHARS)},
      {std::string(std::size_t{100} * 1024, 'v'), std::string(MAX_LABEL_CHARS, 'v')},
  };
  for (const auto& c : cases) {
    ErrorReport report = report_for(text_panic("x"), environment({{"TNWK_ENV", c.value}, {"TNWK_VERSION", c.value}}));
    EXPECT_EQ(report.environment, c.expected) << c.value.size();
    EXPECT_EQ(report.release, c.expected) << c.value.size();
  }
  EXPECT_EQ(MAX_LABEL_CHARS, 200u);
}

// The real lookup, through the process environment.
TEST(ReadEnvironment, UnsetEmptyAndNonUtf8) {
  constexpr const char* NAME = "TNWK_OBSERVABILITY_TEST_VARIABLE";
  ::unsetenv(NAME);
  EXPECT_EQ(read_environment(NAME), std::nullopt);
  ::setenv(NAME, "", 1);
  EXPECT_EQ(read_environment(NAME), "");
  ::setenv(NAME, "staging-\xc3\xa9", 1);
  EXPECT_EQ(read_environment(NAME), "staging-\u00e9");
  ::setenv(NAME, "stag\xff\xfeing", 1);
  EXPECT_EQ(read_environment(NAME), std::nullopt);
  ::unsetenv(NAME);
}

TEST(Fingerprint, IsTheSha256OfSourceTypeAndCutTrace) {
  // printf 'shell|panic|' | sha256sum
  const std::string EMPTY_TRACE = "1b9f40d3f163570c3345db4f8df791753c70d373298ebecbaeb3a47f00529e72";
  EXPECT_EQ(compute_fingerprint(REPORT_SOURCE, "panic", ""), EMPTY_TRACE);
  EXPECT_EQ(report_for(text_panic("one")).fingerprint, EMPTY_TRACE);
  EXPECT_EQ(report_for(PanicInfo{}).fingerprint, EMPTY_TRACE);
  // Only the first 200 characters of the trace count:
  // printf 'shell|panic|%s' "<200 times U+00E9>" | sha256sum
  EXPECT_EQ(compute_fingerprint("shell", "panic", repeat("\u00e9", 250)),
            "b386312935a8ef1860b58aa3b9a765d0639ac7bcdea5c9b2b8dd826768cc4f71");
}

TEST(Timestamp, Rfc3339UtcWholeSeconds) {
  using std::chrono::system_clock;
  EXPECT_EQ(format_timestamp(system_clock::time_point(FIXED_TIME) + 999ms), "2025-03-07T09:05:00Z");
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(system_clock::time_point{} - 1h), "1970-01-01T00:00:00Z");
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(format_timestamp(system_clock::now()), shape));
}

// Checks every case of the redaction table against sanitize_context.
void expect_the_redaction_table() {
  struct Case {
    std::string key;
    bool kept;
  };
  const Case cases[] = {
      {"Password", false},
      {"AUTHORIZATION", false},
      {"email", false},
      {"EMAIL", false},
      {"Cookie", false},
      {"COOKIE", false},
      {"secret", false},
      {"user_email", true},
      {"tokens", true},
      {"X-Api_Key", false},
      {"X-API_KEY", false},
      {"licenseKey", false},
      {"LICENSEKEY", false},
      {"myapikey", false},
      {"MYAPIKEY", false},
      {"location", true},
      {"Location", true},
      // U+212A KELVIN SIGN lower-cases to "k" only by the full Unicode mapping.
      {"TO\u212AEN", false},
      {"API\u212AEY", false},
      // A NUL byte does not end the key for the comparison.
      {std::string("\0Api_Key", 8), false},
      {std::string("x\0License", 9), false},
      {std::string("x\0y", 3), true},
  };
  for (const auto& c : cases) {
    SanitizedContext result = sanitize_context({{c.key, "value"}});
    if (c.kept) {
      EXPECT_EQ(result, (SanitizedContext{{c.key, "value"}})) << c.key;
    } else {
      EXPECT_TRUE(result.empty()) << c.key;
    }
  }
}

TEST(SanitizeContext, DropsRedactedKeysAndKeepsTheRestAsSpelled) { expect_the_redaction_table(); }

// Puts both the C library and ICU into a Turkish locale for one test and restores
// them after it. In Turkish "I" lower-cases to a dotless "\u0131", so a lower-casing
// that follows either locale would keep AUTHORIZATION, EMAIL or X-API_KEY.
class UnderTurkishLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) {
      GTEST_SKIP() << "the locale tr_TR.UTF-8 does not exist here; scripts/install-deps.sh makes it";
    }
    previous_icu_ = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
  void TearDown() override {
    EXPECT_NE(std::setlocale(LC_ALL, previous_.c_str()), nullptr);
    if (!previous_icu_.empty()) {
      UErrorCode status = U_ZERO_ERROR;
      uloc_setDefault(previous_icu_.c_str(), &status);
    }
  }

 private:
  std::string previous_;
  std::string previous_icu_;
};

TEST_F(UnderTurkishLocale, RedactionIsTheSameAsEverywhere) { expect_the_redaction_table(); }

// Neither a value nor a location without a JSON form may cost the report (or throw out
// of the panic hook): the value is left out, the location is repaired.
TEST(SanitizeContext, ValuesThatCannotBeWrittenAreLeftOut) {
  SanitizedContext kept = sanitize_context({{"bad", std::string("\xff")}, {"good", "ok"}});
  EXPECT_EQ(kept, (SanitizedContext{{"good", "ok"}}));

  PanicInfo info{"boom", PanicLocation{"/build/caf\xe9/launcher.cpp", 7, 1}};
  ErrorReport report = build_error_report(info, [](const char*) { return std::nullopt; },
                                          [] { return std::chrono::system_clock::time_point{}; });
  EXPECT_EQ(report.context.at("location"), "/build/caf\ufffd/launcher.cpp:7");
  EXPECT_TRUE(serialize_report(report).has_value());
}

TEST(SanitizeContext, KeysComeOutInByteOrder) {
  SanitizedContext result = sanitize_context({{"b", 1}, {"\u00e9", 2}, {"B", 3}, {"a", nullptr}, {"aa", true}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : result) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b", "\u00e9"}));
}

TEST(SanitizeContext, BudgetAllowsExactlyTheLimit) {
  // A string value's JSON text is its length plus two quotation marks.
  auto value_of_size = [](std::size_t json_bytes) { return nlohmann::json(std::string(json_bytes - 2, 'v')); };

  ContextMap fits{{"first", value_of_size(10000)}, {"second", value_of_size(6384)}};
  EXPECT_EQ(sanitize_context(fits).size(), 2u);

  ContextMap over{{"first", value_of_size(10000)}, {"second", value_of_size(6385)}};
  SanitizedContext kept = sanitize_context(over);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->first, over.begin()->first);  // the first one visited

  // A dropped key costs nothing, and a single oversized value leaves nothing.
  EXPECT_EQ(sanitize_context({{"token", value_of_size(16000)}, {"kept", value_of_size(16384)}}).size(), 1u);
  EXPECT_TRUE(sanitize_context({{"location", value_of_size(16385)}}).empty());
}

TEST(SanitizeContext, LongKeysAreCutToSixtyBytes) {
  std::string ascii = std::string(60, 'k') + "X";
  EXPECT_EQ(sanitize_context({{ascii, 1}}), (SanitizedContext{{std::string(60, 'k'), 1}}));

  // 59 ASCII bytes and a two-byte character: a cut at 60 bytes would split it, so the
  // key is cut before it.
  std::string split = std::string(59, 'k') + "\u00e9" + "tail";
  EXPECT_EQ(sanitize_context({{split, 1}}), (SanitizedContext{{std::string(59, 'k'), 1}}));

  // Two keys equal in their first 60 bytes end as one entry.
  SanitizedContext merged = sanitize_context({{std::string(60, 'k') + "1", 1}, {std::string(60, 'k') + "2", 2}});
  EXPECT_EQ(merged.size(), 1u);
}

TEST(SerializeReport, FieldOrderCompactnessAndExactBytes) {
  std::optional<std::string> bytes = serialize_report(report_for(text_panic("boom")));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\"source\":\"shell\",\"environment\":\"production\",\"release\":\"" TEST_PROJECT_VERSION "\","
            "\"level\":\"error\",\"exception_type\":\"panic\",\"message\":\"boom\",\"stack_trace\":\"\","
            "\"fingerprint\":\"1b9f40d3f163570c3345db4f8df791753c70d373298ebecbaeb3a47f00529e72\","
            "\"context\":{\"location\":\"src/lib/launcher.cpp:42\"},\"user_id_hash\":\"\","
            "\"timestamp\":\"2025-03-07T09:05:00Z\"}");
}

TEST(SerializeReport, ContextKeepsByteOrderAndValueKinds) {
  ErrorReport report = report_for(text_panic("x"));
  report.context = sanitize_context({{"z", {1, 2.5, false}}, {"a", {{"k", nullptr}}}, {"m", "s"}});
  std::optional<std::string> bytes = serialize_report(report);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"context\":{\"a\":{\"k\":null},\"m\":\"s\",\"z\":[1,2.5,false]}"), std::string::npos);
}

TEST(SerializeReport, EscapesOnlyWhatMustBeEscaped) {
  std::string message = "q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f \u00e9\u20ac\U0001F600";
  message += std::string(1, '\0');
  std::optional<std::string> bytes = serialize_report(report_for(text_panic(message)));
  ASSERT_TRUE(bytes);
  std::string expected =
      "\"message\":\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \u00e9\u20ac\U0001F600\\u0000\"";
  EXPECT_NE(bytes->find(expected), std::string::npos) << *bytes;
  // Lower-case hex digits in six-character escapes.
  EXPECT_NE(serialize_report(report_for(text_panic("\x1a")))->find("\\u001a"), std::string::npos);
}

TEST(SerializeReport, FailsOnTextsThatAreNotUtf8) {
  ErrorReport report = report_for(text_panic("x"));
  report.context = {{"location", std::string("bad\xff")}};
  EXPECT_EQ(serialize_report(report), std::nullopt);
}

}  // namespace
}  // namespace observability
