#include "fixtures/inbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using hook_chain::count_message_entries;
using hook_chain::inbox_message_name;
using hook_chain::is_message_entry;

TEST(Inbox, MessageEntryHasExactlyTheMsgExtension) {
  const struct {
    std::string_view name;
    bool message;
  } cases[] = {
      {"1-99999.msg", true}, {"a..msg", true}, {"a.b.msg", true}, {"x.MSG", false},
      {"x.msg.bak", false},  {".msg", false},  {"msg", false},    {"x.", false},
      {"x.msgx", false},     {"x.ms", false},  {"..msg", true},   {"x msg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_message_entry(c.name), c.message);
    EXPECT_EQ(is_message_entry(fs::path("/some/inbox") / c.name), c.message);
  }
}

TEST(Inbox, CountsMessageEntriesOfAnyKind) {
  const ScratchDir inbox;
  std::ofstream(inbox.path() / "1-99999.msg") << "file";
  fs::create_directory(inbox.path() / "folder.msg");
  // Counted as an entry wherever the system makes the link (the MinGW library makes none).
  std::error_code no_link;
  fs::create_symlink(inbox.path() / "nowhere", inbox.path() / "dangling.msg", no_link);
  std::ofstream(inbox.path() / "note.txt") << "";
  std::ofstream(inbox.path() / ".msg") << "";
  std::ofstream(inbox.path() / "UPPER.MSG") << "";
  std::ofstream(inbox.path() / "folder.msg/inner.msg") << "not at the top";
  EXPECT_EQ(count_message_entries(inbox.path()), no_link ? 2u : 3u);

  const ScratchDir empty;
  EXPECT_EQ(count_message_entries(empty.path()), 0u);
}

TEST(Inbox, CountFailsTheCaseWhenTheInboxCannotBeListed) {
  const ScratchDir scratch;
  const fs::path missing = scratch.path() / "inbox";
  EXPECT_EQ(case_failure([&] { count_message_entries(missing); }),
            "cannot list " + missing.string() + ": No such file or directory");
  std::ofstream(missing) << "a file, not a folder";
  EXPECT_EQ(case_failure([&] { count_message_entries(missing); }),
            "cannot list " + missing.string() + ": Not a directory");
}

TEST(Inbox, MessageNameIsNanosecondsSinceTheEpoch) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  const struct {
    system_clock::time_point now;
    std::string_view expected;
  } cases[] = {
      {system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123'456'700)),
       "1700000000123456700-99999.msg"},
      {system_clock::time_point(seconds(1'700'000'000) + nanoseconds(7)),
       "1700000000000000007-99999.msg"},
      {system_clock::time_point(), "0-99999.msg"},
      {system_clock::time_point::max(), "9223372036854775807-99999.msg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(inbox_message_name(c.now), c.expected);
  }

  EXPECT_EQ(case_failure([] { inbox_message_name(system_clock::time_point(nanoseconds(-1))); }),
            "the system clock reads a time before 1970-01-01 00:00:00 UTC");
}

}  // namespace
}  // namespace hook_chain_tests
