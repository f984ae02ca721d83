// The text conversions at the system boundary and the Windows command line quoting: plain string
// code, tested on every platform. Under Windows the process tests also send these command lines
// through a real child.
#include "wide_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "tool/command_line.hpp"

namespace hook_chain_tests {
namespace {

using namespace std::string_view_literals;
using hook_chain::path_utf8;
using hook_chain::utf16_to_utf8;
using hook_chain::utf8_path;
using hook_chain::utf8_to_utf16;
using hook_chain::windows_command_line;

struct ToWideCase {
  std::string_view name;
  std::string_view utf8;
  std::u16string expected;
};

TEST(WideText, Utf8BecomesUtf16WithEachMaximalInvalidSubpartReplacedOnce) {
  const ToWideCase cases[] = {
      {"ascii and NUL", "a\0b"sv, std::u16string(u"a\0b", 3)},
      {"two and three bytes", "\xC3\xBC\xE2\x82\xAC", u"\u00FC\u20AC"},
      {"four bytes as a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"lone continuation", "\x80x", u"\xFFFDx"},
      {"truncated four bytes", "\xF0\x9F\x98x", u"\xFFFDx"},
      {"overlong", "\xC0\xAF", u"\xFFFD\xFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"truncated at the end", "x\xE2\x82", u"x\xFFFD"},
  };
  for (const ToWideCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.expected);
  }
}

TEST(WideText, Utf16BecomesUtf8AndUnpairedSurrogatesAreReplaced) {
  EXPECT_EQ(utf16_to_utf8(std::u16string(u"a\u00FC\u20AC\xD83D\xDE00")),
            "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string(u"\xD83Dx")), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16_to_utf8(std::u16string(u"x\xDE00")), "x\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string(u"\xDE00\xD83D")), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WideText, PathsRoundTripThroughUtf8) {
  for (const std::string_view text : {"plain"sv, "f\xC3\xBCr \xF0\x9F\x98\x80.msg"sv, ""sv}) {
    const std::filesystem::path path = utf8_path(text);
    EXPECT_EQ(path_utf8(path), text);
  }
  EXPECT_EQ(path_utf8(utf8_path("\xC3\xA9t\xC3\xA9").extension()), "");
  EXPECT_EQ(path_utf8(utf8_path("a.\xC3\xA9").extension()), ".\xC3\xA9");
}

struct QuotingCase {
  std::string_view name;
  std::vector<std::string> arguments;
  std::string expected;  // after the quoted program name and a space
};

// Each expected line is what the C runtime and CommandLineToArgvW split back into the
// arguments: backslashes are literal except before a quote, where 2n+1 of them give n and a quote.
TEST(CommandLine, QuotesOnlyWhatNeedsItAndEscapesForTheRuntimesSplitting) {
  const QuotingCase cases[] = {
      {"plain words", {"deliver", "agent-1"}, "deliver agent-1"},
      {"empty argument", {"", "x"}, "\"\" x"},
      {"spaces and tabs", {"two words", "a\tb"}, "\"two words\" \"a\tb\""},
      {"quote", {"a\"b"}, R"("a\"b")"},
      {"lone quote", {"\""}, R"("\"")"},
      {"backslashes without a quote stay", {R"(C:\dir\file)"}, R"(C:\dir\file)"},
      {"trailing backslash when quoted", {"dir name\\"}, R"("dir name\\")"},
      {"backslashes before a quote", {R"(a\"b)", R"(a\\"b)"}, R"("a\\\"b" "a\\\\\"b")"},
      {"only backslashes", {R"(\\)"}, R"(\\)"},
      {"non-ASCII stays as it is",
       {"\xC3\xBC", "\xF0\x9F\x98\x80 x"},
       "\xC3\xBC \"\xF0\x9F\x98\x80 x\""},
  };
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\kiv.exe)", c.arguments),
              R"("C:\Program Files\kiv.exe" )" + c.expected);
  }
  EXPECT_EQ(windows_command_line(R"(C:\kiv.exe)", {}), R"("C:\kiv.exe")");
}

TEST(CommandLine, RefusesWhatNoCommandLineCanCarry) {
  EXPECT_THROW(windows_command_line("", {}), std::invalid_argument);
  EXPECT_THROW(windows_command_line(R"(C:\a"b.exe)", {}), std::invalid_argument);
  EXPECT_THROW(windows_command_line(R"(C:\kiv.exe)", {std::string("a\0b", 3)}),
               std::invalid_argument);
}

}  // namespace
}  // namespace hook_chain_tests
