// Page commands decoded into typed values, addresses a window may show, and the scripts
// that carry events to pages: the portable half of the page bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "addresses.hpp"
#include "commands.hpp"
#include "events.hpp"

namespace {

using namespace shell::detail;
using nlohmann::json;

// Decodes a whole message as the bridge does: envelope, then arguments.
shell::Result<Command> decode(const std::string& message) {
  // An envelope error is returned unchanged; otherwise the arguments are decoded against the
  // command name.
  auto decoded = decode_message(message);
  if (!decoded) return std::unexpected(decoded.error());
  return decode_arguments(decoded->name, decoded->args);
}

TEST(DecodeCommand, WrongMissingAndOutOfRangeArgumentsAreErrorsThatNameTheArgument) {
  struct Case {
    const char* message;
    const char* error;
  };
  // Each case must fail with exactly this text: 800.5 is not whole, 0, -3 and 16385 lie outside 1
  // to 16384, the largest unsigned 64-bit value is too large, and 1e400 overflows a double so the
  // JSON itself is refused as malformed; the webview alias shares the window checks, and an
  // unknown command is named in its error.
  const Case cases[] = {
      // The reproduction from the field: a size that is not a number.
      {R"({"cmd":"window.create","args":{"label":"x","width":"big"}})", "expected a number for width"},
      {R"({"cmd":"window.create","args":{"label":"x","height":true}})", "expected a number for height"},
      {R"({"cmd":"window.create","args":{"label":"x","width":800.5}})", "expected a whole number for width"},
      {R"({"cmd":"window.create","args":{"label":"x","width":0}})", "width must be between 1 and 16384"},
      {R"({"cmd":"window.create","args":{"label":"x","width":-3}})", "width must be between 1 and 16384"},
      {R"({"cmd":"window.create","args":{"label":"x","height":16385}})", "height must be between 1 and 16384"},
      {R"({"cmd":"window.create","args":{"label":"x","width":18446744073709551615}})", "width is too large"},
      {R"({"cmd":"window.create","args":{"label":"x","width":1e400}})", "malformed command"},
      {R"({"cmd":"window.create","args":{}})", "missing argument 'label'"},
      {R"({"cmd":"window.create","args":{"label":7}})", "expected text for label"},
      {R"({"cmd":"window.create","args":{"label":"a b"}})", "invalid window label: a b"},
      {R"({"cmd":"window.create","args":{"label":"x","title":["t"]}})", "expected text for title"},
      {R"({"cmd":"window.create","args":{"label":"x","url":{}}})", "expected text for url"},
      {R"({"cmd":"window.create","args":{"label":"x","url":"file:///etc/passwd"}})",
       "unsupported window URL scheme: file"},
      {R"({"cmd":"webview.create_webview_window","args":{"label":"x","width":"big"}})", "expected a number for width"},
      {R"({"cmd":"window.set_title","args":{}})", "missing argument 'title'"},
      {R"({"cmd":"window.set_title","args":{"title":null}})", "expected text for title"},
      {R"({"cmd":"event.listen","args":{"event":"backend-error"}})", "missing argument 'handler'"},
      {R"({"cmd":"event.listen","args":{"event":"backend-error","handler":"1"}})", "expected a number for handler"},
      {R"({"cmd":"event.listen","args":{"event":"backend-error","handler":1.5}})",
       "expected a whole number for handler"},
      {R"({"cmd":"event.listen","args":{"handler":1}})", "missing argument 'event'"},
      {R"({"cmd":"event.unlisten","args":{"event":"no spaces","handler":1}})", "invalid event name: no spaces"},
      {R"({"cmd":"event.emit","args":{"event":42}})", "expected text for event"},
      {R"({"cmd":"window.title","args":[]})", "expected an object of arguments"},
      {R"({"cmd":"window.title","args":"x"})", "expected an object of arguments"},
      {R"({"cmd":"shell.exec","args":{}})", "unknown command: shell.exec"},
      {R"({"cmd":7})", "malformed command"},
      {R"({"args":{}})", "malformed command"},
      {R"("window.title")", "malformed command"},
      {R"({"cmd":"window.title")", "malformed command"},
      {"", "malformed command"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the message, since the ASSERT below stops the loop at the first case
    // that decodes.
    SCOPED_TRACE(c.message);
    auto command = decode(c.message);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().text, c.error);
  }
}

TEST(DecodeCommand, MessagesNestedTooDeeplyAreRefusedUnparsed) {
  // With the two enclosing objects this is 31 levels deep and must pass, while 100000 arrays are
  // refused with a dedicated text instead of being parsed.
  const std::string shallow = R"({"cmd":"event.emit","args":{"event":"e","payload":)" + std::string(29, '[') +
                              std::string(29, ']') + "}}";
  EXPECT_TRUE(decode(shallow).has_value());
  const std::string deep = R"({"cmd":"event.emit","args":{"event":"e","payload":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  auto command = decode(deep);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().text, "malformed command: nested too deeply");
  // Brackets inside text are text, not nesting.
  const std::string in_text = R"({"cmd":"event.emit","args":{"event":"e","payload":")" + std::string(1000, '[') + "\"}}";
  EXPECT_TRUE(decode(in_text).has_value());
}

TEST(DecodeCommand, EveryCommandDecodesItsArguments) {
  auto listen = decode(R"({"cmd":"event.listen","args":{"event":"backend-error","handler":3}})");
  ASSERT_TRUE(listen.has_value()) << listen.error().text;
  ASSERT_TRUE(std::holds_alternative<ListenCommand>(*listen));
  EXPECT_EQ(std::get<ListenCommand>(*listen).event, "backend-error");
  EXPECT_EQ(std::get<ListenCommand>(*listen).handler, 3);

  // Event names may hold ':', '/', '_' and '-'; 9007199254740991 is the largest integer a double
  // holds exactly, and it must come back unchanged.
  auto unlisten = decode(R"({"cmd":"event.unlisten","args":{"event":"a:b/c_d-e","handler":9007199254740991}})");
  ASSERT_TRUE(unlisten.has_value()) << unlisten.error().text;
  EXPECT_EQ(std::get<UnlistenCommand>(*unlisten).handler, 9007199254740991);

  auto emit = decode(R"({"cmd":"event.emit","args":{"event":"e","payload":{"b":[1,"</script>"],"a":null}}})");
  ASSERT_TRUE(emit.has_value()) << emit.error().text;
  // Whitespace is dropped, key order kept ("b" before "a") and "</script>" left as written in the
  // JSON text.
  EXPECT_EQ(std::get<EmitCommand>(*emit).payload_json, R"({"b":[1,"</script>"],"a":null})");
  auto bare_emit = decode(R"({"cmd":"event.emit","args":{"event":"e"}})");
  ASSERT_TRUE(bare_emit.has_value());
  // A missing payload becomes the JSON text "null".
  EXPECT_EQ(std::get<EmitCommand>(*bare_emit).payload_json, "null");

  auto set_title = decode(R"({"cmd":"window.set_title","args":{"title":"Tarnwick \u2014 \"x\""}})");
  ASSERT_TRUE(set_title.has_value());
  EXPECT_EQ(std::get<SetTitleCommand>(*set_title).title, "Tarnwick \xE2\x80\x94 \"x\"");

  auto created = decode(
      R"({"cmd":"window.create","args":{"label":"second","title":"T","url":"plain.html","width":1,"height":16384,"later":1}})");
  ASSERT_TRUE(created.has_value()) << created.error().text;
  const auto& create = std::get<CreateWindowCommand>(*created);
  EXPECT_EQ(create.label, "second");
  EXPECT_EQ(create.title, "T");
  EXPECT_EQ(create.url, "plain.html");
  EXPECT_EQ(create.width, 1);
  EXPECT_EQ(create.height, 16384);
  // Optional arguments may be left out or be null; the shell's defaults then apply.
  auto minimal = decode(R"({"cmd":"webview.create_webview_window","args":{"label":"w","title":null,"width":null}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text;
  // A null title and width decode as absent, the same as leaving them out.
  EXPECT_FALSE(std::get<CreateWindowCommand>(*minimal).title);
  EXPECT_FALSE(std::get<CreateWindowCommand>(*minimal).width);

  // Commands without arguments take a missing or null "args" as none.
  EXPECT_TRUE(std::holds_alternative<TitleCommand>(*decode(R"({"cmd":"window.title"})")));
  EXPECT_TRUE(std::holds_alternative<InnerSizeCommand>(*decode(R"({"cmd":"window.inner_size","args":null})")));
  EXPECT_TRUE(std::holds_alternative<UrlCommand>(*decode(R"({"cmd":"webview.url","args":{}})")));
  EXPECT_TRUE(std::holds_alternative<AppNameCommand>(*decode(R"({"cmd":"app.name","args":{}})")));
  EXPECT_TRUE(std::holds_alternative<AppVersionCommand>(*decode(R"({"cmd":"app.version","args":{}})")));
}

TEST(Addresses, LocalPagesAndWindowAddresses) {
  // Only the app scheme with host localhost is local; another host, http, file and the empty
  // string are not.
  EXPECT_TRUE(is_local_page("app://localhost/index.html"));
  EXPECT_TRUE(is_local_page("app://localhost/"));
  EXPECT_FALSE(is_local_page("app://evil/index.html"));
  EXPECT_FALSE(is_local_page("http://localhost:8765/"));
  EXPECT_FALSE(is_local_page("file:///index.html"));
  EXPECT_FALSE(is_local_page(""));

  EXPECT_EQ(window_address("loading/index.html"), "app://localhost/loading/index.html");
  EXPECT_EQ(window_address("//index.html"), "app://localhost/index.html");
  EXPECT_EQ(window_address("http://localhost:8765/"), "http://localhost:8765/");
  EXPECT_FALSE(window_address("file:///etc/passwd").has_value());
  EXPECT_FALSE(window_address("javascript://x").has_value());

}

TEST(EventScripts, PayloadsReachThePageAsJsonOnly) {
  // Payloads are reparsed and written compactly, so text that is not JSON is refused rather than
  // run; "</script>" inside a JSON string passes through.
  EXPECT_EQ(normalise_payload(R"( { "a" : [1, 2] } )"), R"({"a":[1,2]})");
  EXPECT_EQ(normalise_payload(R"("</script><script>alert(1)</script>")"), R"("</script><script>alert(1)</script>")");
  EXPECT_FALSE(normalise_payload("alert(1)").has_value());
  EXPECT_FALSE(normalise_payload("1; alert(1)").has_value());
  // The script calls the bridge only if it exists; the event name is quoted as a JSON string and
  // the handler id is appended only when given.
  EXPECT_EQ(dispatch_script("backend-error", R"("x")", std::nullopt),
            R"(window.__SHELL_BRIDGE__&&window.__SHELL_BRIDGE__.deliver("backend-error","x");)");
  EXPECT_EQ(dispatch_script("e", "null", 7), R"(window.__SHELL_BRIDGE__&&window.__SHELL_BRIDGE__.deliver("e",null,7);)");
}

}  // namespace
