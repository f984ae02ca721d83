/*
 * Pins the exact bytes of the two hook payloads, since comparing whole strings also catches a
 * change in key order or spacing that parsing the JSON would hide. One test fixes the layout with
 * plain ids, and the other runs a table of awkward ids through both builders.
 */
#include "tool/payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

using namespace std::string_view_literals;
using hook_chain::hook_check_payload;
using hook_chain::hook_idle_payload;

TEST(Payload, HookPayloadsAreCompactJsonWithoutLineBreak) {
  const std::string check = hook_check_payload("test-session-empty-001");
  EXPECT_EQ(check, R"({"session_id":"test-session-empty-001"})");
  // 15 bytes before the id, 22 of id and 2 after it make 39; a trailing line break would make it
  // 40.
  EXPECT_EQ(check.size(), 39u);

  const std::string idle = hook_idle_payload("test-session-idle-004");
  EXPECT_EQ(idle, R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})");
  EXPECT_EQ(idle.size(), 63u);
}

TEST(Payload, SessionIdIsEscapedAsJsonString) {
  const struct {
    std::string_view name;
    // An id holding NUL needs the sv suffix: "a\0b"sv keeps three bytes, while a plain literal
    // would end at the NUL and leave just "a".
    std::string_view session_id;
    std::string_view encoded;  // the JSON string's content between its quotes
  } cases[] = {
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"other controls as lower-case \\u00XX", "\x01\x1b\x1f"sv, R"(\u0001\u001b\u001f)"},
      {"NUL", "a\0b"sv, R"(a\u0000b)"},
      {"slash stays", "a/b", "a/b"},
      {"non-ASCII as raw UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"invalid UTF-8 replaced", "a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is joined by hand, not built with a JSON library, so the escaping is
    // checked against the table alone.
    EXPECT_EQ(hook_check_payload(c.session_id),
              "{\"session_id\":\"" + std::string(c.encoded) + "\"}");
    EXPECT_EQ(hook_idle_payload(c.session_id),
              "{\"session_id\":\"" + std::string(c.encoded) + "\",\"hook_event_name\":\"Stop\"}");
  }
}

}  // namespace
}  // namespace hook_chain_tests
