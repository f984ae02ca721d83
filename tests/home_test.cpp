/*
 * Checks how a temporary home is made, filled and removed again, comparing file contents byte for
 * byte. A TempHome removes its folder when it is destroyed, so several tests copy the path out of
 * an inner block and look at the disk once the block has ended. Perches are then built below such
 * a home, and calls expected to fail run inside case_failure, whose text is compared with the full
 * report or its parts. Tests that rest on POSIX modes, links or backslashes in names are left out
 * on Windows.
 */
#include "fixtures/home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "fixtures/system.hpp"
#include "test_support.hpp"
#include "tool/contract.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using hook_chain::create_perch;
using hook_chain::create_unique_folder;
using hook_chain::setup_home;
using hook_chain::TempHome;

#if !defined(_WIN32)
// Reads the entry itself, not what a link leads to. The mask keeps the mode bits, so a private
// folder gives 0700. A path that does not exist has unknown permissions, which mask to 07777 and
// so never pass for 0700.
unsigned permissions_of(const fs::path& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
}
#endif

// Whether `name` is `prefix` followed by exactly 6 ASCII letters or digits.
bool is_unique_name(std::string_view name, std::string_view prefix) {
  // The length test also keeps the iterator arithmetic below in range. For ".tmp" a name must have
  // 4 + 6 = 10 characters.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        // Spelled-out ranges do not depend on the locale, and a negative char simply fails them,
        // where std::isalnum would need a cast first.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      });
}

// Every home of a test lands in a scratch folder of its own, through TMPDIR (TMP on Windows).
class HomeTest : public testing::Test {
 protected:
  // Must stay declared before tmpdir_, whose initializer reads this path. Members are destroyed in
  // reverse, so the folder also outlasts the setting that names it.
  ScratchDir temp_;
  ScopedEnv tmpdir_{temporary_folder_variable, hook_chain::path_utf8(temp_.path())};
};

// Where the folder modes, the settings path's backslash and links can be made: on POSIX.
#if !defined(_WIN32)

TEST_F(HomeTest, SetupHomeBuildsPrivateHomeWithAgentHostFiles) {
  // Declared outside the block so that the path is still known after the home is gone.
  fs::path path;
  {
    const TempHome home = setup_home();
    path = home.path();
    EXPECT_EQ(path.parent_path(), temp_.path());
    EXPECT_TRUE(is_unique_name(path.filename().string(), ".tmp")) << path;
    EXPECT_EQ(permissions_of(path), 0700u);
    // Comparing whole sets makes an unexpected extra entry fail as well as a missing one.
    EXPECT_EQ(entries_of(path), std::set<std::string>{".claude"});
    EXPECT_EQ(entries_of(path / ".claude"),
              (std::set<std::string>{"LIVE_AGENT_IDS.json", "settings.json"}));

    const std::string tool = hook_chain::settings_path();
    // Each raw string ends at the first )" so the quote just before it belongs to the JSON and
    // opens the value that the tool's path fills.
    EXPECT_EQ(read_bytes(path / ".claude/settings.json"),
              R"({"env":{"KIV":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
    const std::string live = read_bytes(path / ".claude/LIVE_AGENT_IDS.json");
    EXPECT_EQ(live, R"({"ids":[],"last_used":""})");
    // 25 bytes is the JSON alone: a line break at the end would make it 26.
    EXPECT_EQ(live.size(), 25u);
  }
  // Asking for the link's own status means that even a dangling link left at this path would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

#endif

// A relative setting is resolved against the working folder, and the "." parts and trailing slash
// are dropped: "sub/." gives a home directly below the scratch folder's "sub".
TEST_F(HomeTest, RelativeTemporaryFolderGivesAnAbsoluteHome) {
  fs::create_directories(temp_.path() / "sub");
  const ScopedWorkingFolder working(temp_.path());
  const struct {
    std::string setting;
    fs::path parent;
  } cases[] = {
    {".", temp_.path()},
    {"./", temp_.path()},
    {"sub/.", temp_.path() / "sub"},
#if defined(_WIN32)
    // Windows resolves ".." by the name alone, and the system's temporary folder comes so.
    {"sub/../sub", temp_.path() / "sub"},
#else
    // A ".." stays: with a link before it, it leads elsewhere than a lexical cut would.
    {"sub/../sub", temp_.path() / "sub/../sub"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Replaces the fixture's setting for this round only. It must be in place before setup_home
    // runs.
    const ScopedEnv tmpdir(temporary_folder_variable, c.setting);
    const TempHome home = setup_home();
    EXPECT_TRUE(home.path().is_absolute()) << home.path();
    // Paths compare by their components, not by the folder they reach, so "sub/../sub" and "sub"
    // are different here.
    EXPECT_EQ(home.path().parent_path(), c.parent);
    EXPECT_TRUE(fs::is_directory(home.path() / ".claude"));
  }
}

// The report names the folder as an absolute path even when the setting was relative: "missing" is
// reported below the working folder.
TEST_F(HomeTest, UnusableTemporaryFolderIsNamedWithTheFileSystemError) {
  std::ofstream(temp_.path() / "plain_file") << "";
  const ScopedWorkingFolder working(temp_.path());
  const struct {
    std::string setting;
    std::string report;
  } cases[] = {
      {(temp_.path() / "missing").string(), "cannot use the temporary folder " +
                                                (temp_.path() / "missing").string() +
                                                ": No such file or directory"},
      {"missing", "cannot use the temporary folder " + (temp_.path() / "missing").string() +
                      ": No such file or directory"},
      {"plain_file", "cannot use the temporary folder " + (temp_.path() / "plain_file").string() +
                         ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const ScopedEnv tmpdir(temporary_folder_variable, c.setting);
    EXPECT_EQ(case_failure([] { setup_home(); }), c.report);
  }
}

#if !defined(_WIN32)
// Needs no home on disk, so it does without the fixture.
TEST(Settings, TextHoldsThePathTwiceAndSettingsPathUsesForwardSlashes) {
  EXPECT_EQ(
      hook_chain::settings_text("C:/kiv tools/kiv.exe"),
      R"({"env":{"KIV":"C:/kiv tools/kiv.exe","LIVE":"C:/kiv tools/kiv.exe live"},"hooks":{}})");

  // The test build's tool sits in a folder named `child\bin`.
  const std::string_view tool = hook_chain::tool_path;
  // The doubled backslash is one character in the path. It is part of a folder's name on POSIX,
  // not a separator.
  constexpr std::string_view tail = "/child\\bin/echo_child";
  ASSERT_TRUE(tool.ends_with(tail)) << tool;
  const std::string_view head = tool.substr(0, tool.size() - tail.size());
  // The expected text below takes this head over unchanged, which holds only if it has no
  // backslash for settings_path to turn into a slash.
  if (head.find('\\') != std::string_view::npos) {
    GTEST_SKIP() << "the build folder's own name holds a backslash: " << head;
  }
  EXPECT_EQ(hook_chain::settings_path(), std::string(head) + "/child/bin/echo_child");
}

#endif

TEST_F(HomeTest, CreatePerchWritesInboxInfoAndReady) {
  const TempHome home = setup_home();
  const fs::path perch = create_perch(home.path(), "a", "s");
  EXPECT_EQ(perch, home.path() / ".zem/kivery/a");
  EXPECT_EQ(entries_of(perch), (std::set<std::string>{"inbox", "info.json", "ready"}));
  EXPECT_TRUE(fs::is_directory(perch / "inbox"));
  EXPECT_TRUE(fs::is_empty(perch / "inbox"));
  EXPECT_TRUE(fs::is_regular_file(perch / "ready"));
  EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
  // The start time is a fixed text, while the pid is that of the running test process and so has
  // to be put in at run time.
  EXPECT_EQ(read_bytes(perch / "info.json"),
            R"({"kiv_id":"a","started":"12:00:00 PDT","mode":"listen","pid":)" +
                std::to_string(hook_chain::process_id()) +
                R"(,"session_id":"s","state":"listener"})");
}

TEST_F(HomeTest, CreatePerchAgainKeepsInboxAndRewritesInfo) {
  const TempHome home = setup_home();
  const fs::path perch = create_perch(home.path(), "a", "first-session");
  // Stands for a waiting message. The temporary stream closes at the end of the statement, so the
  // bytes are on disk before the perch is made again.
  std::ofstream(perch / "inbox/1-99999.msg") << "kept";

  EXPECT_EQ(create_perch(home.path(), "a", "second-session"), perch);
  EXPECT_EQ(read_bytes(perch / "inbox/1-99999.msg"), "kept");
  // Comparing with info_text is enough here, since the test above pins the exact bytes for one
  // perch.
  EXPECT_EQ(read_bytes(perch / "info.json"), hook_chain::info_text("a", "second-session"));

  const fs::path other = create_perch(home.path(), "b", "other-session");
  EXPECT_EQ(entries_of(home.path() / ".zem/kivery"), (std::set<std::string>{"a", "b"}));
  // Read again after the second perch is made, to show that a neighbour's creation leaves this
  // one's info alone.
  EXPECT_EQ(read_bytes(perch / "info.json"), hook_chain::info_text("a", "second-session"));
  EXPECT_EQ(read_bytes(other / "info.json"), hook_chain::info_text("b", "other-session"));
  EXPECT_TRUE(fs::is_empty(other / "inbox"));
}

TEST_F(HomeTest, MovedHomeIsRemovedOnceByItsLastOwner) {
  TempHome first = setup_home();
  TempHome second = setup_home();
  const fs::path first_path = first.path();
  const fs::path second_path = second.path();
  {
    TempHome moved(std::move(first));
    EXPECT_EQ(moved.path(), first_path);
    // Looking at a moved-from home is intended: its empty path shows that it no longer owns a
    // folder to remove.
    EXPECT_TRUE(first.path().empty());
    // Taking over `second` releases the home `moved` held.
    moved = std::move(second);
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_EQ(moved.path(), second_path);
    EXPECT_TRUE(second.path().empty());
    EXPECT_TRUE(fs::is_directory(second_path));
  }
  // The block's end destroyed `moved`, which held the second home by then. `first` and `second`
  // are still alive, but empty.
  EXPECT_FALSE(fs::exists(second_path));
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

#if !defined(_WIN32)
TEST_F(HomeTest, ReleaseRemovesLinksButNotWhatTheyPointTo) {
  // Lies apart from temp_, so that anything lost from it can only have been reached through a
  // link.
  const ScratchDir outside;
  std::ofstream(outside.path() / "precious.txt") << "keep me";
  fs::path path;
  {
    const TempHome home = setup_home();
    path = home.path();
    fs::create_directory_symlink(outside.path(), path / "link_to_folder");
    fs::create_directories(path / "deep/er");
    fs::create_directory_symlink(outside.path(), path / "deep/er/link");
    fs::create_symlink(outside.path() / "precious.txt", path / "deep/file_link");
    // Its target never exists, so a removal that checks existence through the link would overlook
    // it and leave the folder non-empty.
    fs::create_symlink(path / "missing", path / "dangling");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(entries_of(outside.path()), std::set<std::string>{"precious.txt"});
  EXPECT_EQ(read_bytes(outside.path() / "precious.txt"), "keep me");

  // A home that is itself a link: the link goes, the folder it names stays as it was.
  const fs::path link = temp_.path() / "linked_home";
  // The path is handed to TempHome directly, without setup_home, so the home's own top is a link.
  fs::create_directory_symlink(outside.path(), link);
  { const TempHome linked(link); }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_bytes(outside.path() / "precious.txt"), "keep me");
}

// On POSIX, removing an entry takes write permission on its folder, not on the entry. The 0555 and
// 0500 folders are therefore the real obstacle, more than the 0444 files.
TEST_F(HomeTest, ReleaseRemovesReadOnlyAndLockedFolders) {
  expect_where_permissions_apply(temp_.path(), [&] {
    std::optional<UnprivilegedUser> user;  // outlives the home, released with its rights
    fs::path path;
    {
      const TempHome home = setup_home();
      path = home.path();
      const fs::path tree = path / "read_only";
      fs::create_directories(tree / "inner");
      std::ofstream(tree / "inner/file") << "x";
      std::ofstream(tree / "file") << "y";
      fs::create_directories(path / "locked/below");
      // Modes are lowered only after the whole tree exists, because a folder without write
      // permission takes no new entries.
      fs::permissions(tree / "inner/file", fs::perms(0444));
      fs::permissions(tree / "file", fs::perms(0444));
      fs::permissions(tree / "inner", fs::perms(0555));
      fs::permissions(tree, fs::perms(0555));
      // Mode 0 forbids even listing, so "below" cannot be found until the folder's rights are
      // regained.
      fs::permissions(path / "locked", fs::perms(0));
      fs::permissions(path, fs::perms(0500));
      user.emplace(temp_.path());
    }
    return !fs::exists(fs::symlink_status(path));
  });
}

#endif

TEST_F(HomeTest, CreateUniqueFolderFailsWithTheReasonItStopped) {
  // No attempt left: reported as if every name had been taken.
  EXPECT_EQ(case_failure([&] { create_unique_folder(temp_.path(), ".tmp", 0); }),
            "too many temporary files exist: " + temp_.path().string() + ": File exists");

  // Any other error ends the search at once, with the file system's error.
  std::ofstream(temp_.path() / "plain_file") << "";
#if defined(_WIN32)
  // Windows names both the same way: ERROR_PATH_NOT_FOUND.
  const std::string missing = std::system_category().message(3);
  const std::string not_a_folder = missing;
#else
  const std::string missing = "No such file or directory";
  const std::string not_a_folder = "Not a directory";
#endif
  const struct {
    fs::path parent;
    std::string_view error;
  } cases[] = {
      {temp_.path() / "missing", missing},
      {temp_.path() / "plain_file", not_a_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    const std::string report = case_failure([&] { create_unique_folder(c.parent, ".tmp"); });
    // The name tried is random, so the report is checked around it: this head ends in ".tmp" and
    // the tail starts at the colon.
    const std::string head = "cannot create folder " + (c.parent / ".tmp").string();
    const std::string tail = ": " + std::string(c.error);
    EXPECT_TRUE(report.starts_with(head)) << report;
    EXPECT_TRUE(report.ends_with(tail)) << report;
    // Leaves exactly 6 characters between head and tail. The two checks above would also accept a
    // longer or shorter middle.
    EXPECT_EQ(report.size(), head.size() + 6 + tail.size()) << report;
  }

  // A single attempt is enough when the name is free, the counterpart of the 0 attempts at the
  // top.
  const fs::path made = create_unique_folder(temp_.path(), "pre-", 1);
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(is_unique_name(made.filename().string(), "pre-")) << made;
#if !defined(_WIN32)
  EXPECT_EQ(permissions_of(made), 0700u);
#endif
}

}  // namespace
}  // namespace hook_chain_tests
