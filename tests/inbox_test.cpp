/*
 * Checks three helpers that deal with an agent's inbox: one judges an entry's name, one counts
 * such entries in a folder, and one makes the name of a new message. The name tests run tables of
 * literal cases, while the counting tests build a real folder tree and compare the result with
 * what was put on disk. Where a helper must refuse, case_failure yields the text of the failure,
 * which is compared in full.
 */
#include "fixtures/inbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include "fixtures/home.hpp"
#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using hook_chain::count_message_entries;
using hook_chain::inbox_message_name;
using hook_chain::is_message_entry;

// The table follows std::filesystem's notion of an extension: ".msg" alone is a stem without one,
// while "..msg" splits into "." and ".msg". Case counts, so "x.MSG" is no message.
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

// A home of the test's own, below a scratch folder, with its inbox made.
struct HomeWithInbox {
  ScratchDir scratch;
  // Members are initialised in the order they are declared: the home needs the scratch folder, and
  // the inbox path needs the home.
  hook_chain::TempHome home{hook_chain::create_unique_folder(scratch.path(), "home")};
  // Only the path is formed here; each test decides what stands there.
  fs::path inbox = home.path() / "perch" / "inbox";
};

TEST(Inbox, CountsMessageEntriesOfAnyKind) {
  const HomeWithInbox made;
  const fs::path& inbox = made.inbox;
  fs::create_directories(inbox);
  std::ofstream(inbox / "1-99999.msg") << "file";
  fs::create_directory(inbox / "folder.msg");
  // Counted as an entry wherever the system makes the link (the MinGW library makes none).
  std::error_code no_link;
  fs::create_symlink(inbox / "nowhere", inbox / "dangling.msg", no_link);
  std::ofstream(inbox / "note.txt") << "";
  std::ofstream(inbox / ".msg") << "";
  std::ofstream(inbox / "UPPER.MSG") << "";
  std::ofstream(inbox / "folder.msg/inner.msg") << "not at the top";
  // The file, the folder and, where it could be made, the dangling link count, which gives 3 or 2.
  // The message inside folder.msg does not, as only the top level is listed.
  EXPECT_EQ(count_message_entries(made.home, inbox), no_link ? 2u : 3u);

  const HomeWithInbox empty;
  fs::create_directories(empty.inbox);
  EXPECT_EQ(count_message_entries(empty.home, empty.inbox), 0u);
}

TEST(Inbox, CountFailsTheCaseWhenTheInboxCannotBeListed) {
  const HomeWithInbox made;
  const fs::path& missing = made.inbox;
  EXPECT_EQ(case_failure([&] { count_message_entries(made.home, missing); }),
            "cannot list " + hook_chain::path_utf8(missing) + ": No such file or directory");
  // With the parent made and a plain file in the inbox's place, the reason changes from a missing
  // path to a wrong kind.
  fs::create_directories(missing.parent_path());
  std::ofstream(missing) << "a file, not a folder";
  EXPECT_EQ(case_failure([&] { count_message_entries(made.home, missing); }),
            "cannot list " + hook_chain::path_utf8(missing) + ": Not a directory");
}

#if !defined(_WIN32)
// The inbox is opened beneath the home: a link in its place is followed while it stays below the
// home, and never out of it, whatever the outside folder holds.
TEST(Inbox, LinkAtTheInboxIsFollowedOnlyBelowTheHome) {
  const HomeWithInbox made;
  fs::create_directories(made.home.path() / "kept");
  std::ofstream(made.home.path() / "kept" / "1-99999.msg") << "file";
  fs::create_directories(made.inbox.parent_path());
  // The target is resolved from the link's own folder, perch, so "../kept" is the home's kept
  // folder.
  fs::create_directory_symlink("../kept", made.inbox);
  EXPECT_EQ(count_message_entries(made.home, made.inbox), 1u);

  const ScratchDir outside;
  std::ofstream(outside.path() / "2-99999.msg") << "outside";
  // The second target is relative: from perch, its first step up reaches the home and the next one
  // is already outside.
  for (const fs::path& target :
       {outside.path(), fs::path("../../..") / outside.path().relative_path()}) {
    SCOPED_TRACE(target);
    // This removes the link and not its target, and frees the name for the next link.
    fs::remove(made.inbox);
    fs::create_directory_symlink(target, made.inbox);
    EXPECT_EQ(case_failure([&] { count_message_entries(made.home, made.inbox); }),
              "cannot list " + hook_chain::path_utf8(made.inbox) +
                  ": a symbolic link on its way leads out of the home");
  }
}
#endif

TEST(Inbox, MessageNameIsNanosecondsSinceTheEpoch) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The cases count in nanoseconds, so a clock with a coarser tick could not hold them.
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  // The case with 7 nanoseconds shows that the zeros between the seconds and the last digit are
  // kept.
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

  // One nanosecond before the epoch is the nearest time that is refused; the epoch itself gives
  // "0" above.
  EXPECT_EQ(case_failure([] { inbox_message_name(system_clock::time_point(nanoseconds(-1))); }),
            "the system clock reads a time before 1970-01-01 00:00:00 UTC");
}

}  // namespace
}  // namespace hook_chain_tests
