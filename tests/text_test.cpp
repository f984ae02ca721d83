#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

using namespace std::string_view_literals;
using hook_chain::contains;
using hook_chain::decode_utf8_lossy;
using hook_chain::first_invalid_utf8;
using hook_chain::trim_white_space;

std::string replaced(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\xEF\xBF\xBD";
  return text;
}

struct LossyCase {
  std::string_view name;
  std::string_view bytes;
  std::string expected;
};

TEST(Text, DecodeReplacesEachMaximalSubpartOnce) {
  const std::string r = replaced(1);
  const LossyCase cases[] = {
      // The Unicode Standard's worked examples of maximal-subpart replacement.
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       // 'a' as a char: g++ 12 at -O3 warns falsely (-Wrestrict) on "a" + a temporary string.
       'a' + replaced(3) + "b" + r + "c" + replaced(2) + "d"},
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", replaced(8) + "A"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", replaced(8) + "A"},
      {"other ill-formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       replaced(5) + "A" + replaced(2) + "B"},
      {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", replaced(4) + "A"},
      {"overlong slash", "\xC0\xAF", replaced(2)},
      {"lone surrogate", "\xED\xA0\x80", replaced(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replaced(4)},
      {"truncated 3-byte at end", "x\xE2\x82", "x" + r},
      {"truncated 4-byte at end", "x\xF0\x9F\x98", "x" + r},
      {"lone continuation", "\x80", r},
      {"F5 lead", "\xF5\x80", replaced(2)},
      {"valid 4-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"valid mix with NUL", "a\0\xC3\xA9\xE2\x82\xAC"sv, std::string("a\0\xC3\xA9\xE2\x82\xAC"sv)},
      {"empty", "", ""},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string decoded = decode_utf8_lossy(c.bytes);
    EXPECT_EQ(to_hex(decoded), to_hex(c.expected));
    EXPECT_EQ(first_invalid_utf8(decoded), std::nullopt);
  }
}

TEST(Text, FirstInvalidUtf8GivesTheOffsetOfTheFirstBadSequence) {
  const struct {
    std::string_view bytes;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"", std::nullopt},          {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"ab\xC0\xAF", 2},           {"\xE2\x82\xAC\x80", 3},
      {"\xE2\x82\xAC\xE2\x82", 3}, {"a\xED\xA0\x80", 1},
      {"\xF4\x90\x80\x80", 0},     {"\xE0\x9F\xBF", 0},  // overlong three-byte form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.bytes));
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.expected);
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"\r\n", ""},
      {" \t\v\f\r\n", ""},
      {"x\n", "x"},
      {"\n  two words \t\n", "two words"},
      {"\u00A0x\u00A0", "x"},
      {"\u3000x\u3000", "x"},
      {"\xC2\x85"
       "x"
       "\xC2\x85",
       "x"},  // U+0085 NEXT LINE
      {"\u2028x\u2029", "x"},
      {"\u1680\u2000\u200Ax\u202F\u205F", "x"},
      {"a \u3000\n b", "a \u3000\n b"},
      // Not white space: zero width space, byte order mark, the information separators and the
      // Mongolian vowel separator.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx", "\uFEFFx"},
      {"\x1Fx\x1C", "\x1Fx\x1C"},
      {"\u180Ex", "\u180Ex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.text));
    EXPECT_EQ(to_hex(trim_white_space(c.text)), to_hex(c.expected));
  }
}

TEST(Text, ContainsIsCaseSensitiveAndByteExact) {
  EXPECT_TRUE(contains("hookSpecificOutput", "Specific"));
  EXPECT_FALSE(contains("hookSpecificOutput", "specific"));
  EXPECT_FALSE(
      contains("Stra\xC3\x9F"
               "e",
               "Strasse"));
  EXPECT_TRUE(contains("a\0b"sv, "\0b"sv));
  EXPECT_FALSE(contains("a\0b"sv, "\0c"sv));
  EXPECT_TRUE(contains("anything", ""));
  EXPECT_FALSE(contains("", "x"));
}

TEST(Text, ControlCharactersBecomeTheirPictures) {
  const struct {
    std::string_view text;
    std::string_view shown;
    std::string_view on_one_line;
  } cases[] = {
      {"a\0b"sv, "a\u2400b", "a\u2400b"},
      {"\0\0"sv, "\u2400\u2400", "\u2400\u2400"},
      {"\x01\x1B[31m\x1F\x7F", "\u2401\u241B[31m\u241F\u2421", "\u2401\u241B[31m\u241F\u2421"},
      {"tab\tline\r\n", "tab\tline\r\n", "tab\u2409line\u240D\u240A"},
      // The C1 controls, which terminals may act on, as their code points: the first, CSI with a
      // sequence after it, OSC, NEXT LINE and the last.
      {"\u0080\u009B31m\u009D52;c;x\u0007\u0085\u009F",
       "<U+0080><U+009B>31m<U+009D>52;c;x\u2407<U+0085><U+009F>",
       "<U+0080><U+009B>31m<U+009D>52;c;x\u2407<U+0085><U+009F>"},
      // Also beside a byte that is no UTF-8, which cannot hide the control.
      {"\xE2\xC2\x9B\xC2", "\xE2<U+009B>\xC2", "\xE2<U+009B>\xC2"},
      // Everything else stays: U+2400 itself, U+00A0 right after the C1 block, the rest of Latin-1
      // and beyond.
      {"\u2400 \u00A0 \u00E9 \U0001F600 ~ <U+0085>", "\u2400 \u00A0 \u00E9 \U0001F600 ~ <U+0085>",
       "\u2400 \u00A0 \u00E9 \U0001F600 ~ <U+0085>"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.text));
    EXPECT_EQ(hook_chain::visible_controls(c.text), c.shown);
    EXPECT_EQ(hook_chain::visible_on_one_line(c.text), c.on_one_line);
  }
}

TEST(Text, Utf8HeadCutsBackToACharacterBoundary) {
  const struct {
    std::string_view text;
    std::size_t limit;
    std::string_view head;
  } cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 3, "abc"},
      {"\u20AC\u20AC", 4, "\u20AC"},
      {"\u20AC\u20AC", 3, "\u20AC"},
      {"\u20AC\u20AC", 2, ""},
      {"a\U0001F600", 4, "a"},
      {"a\U0001F600", 5, "a\U0001F600"},
      // Continuation bytes with no lead in reach: no character to keep whole.
      {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
      // A stray continuation byte after whole characters splits nothing.
      {"abc\x80", 3, "abc"},
      {"a\u00E9\x80\x80", 4, "a\u00E9\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.text) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(hook_chain::utf8_head(c.text, c.limit), c.head);
  }
}

}  // namespace
}  // namespace hook_chain_tests
