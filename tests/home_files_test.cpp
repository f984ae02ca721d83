// Reading below a home: what a lookup follows and refuses, the bound of a read, and the home's own
// folder, which the suite keeps from the moment it made the home.
#include "fixtures/home_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/home.hpp"
#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using hook_chain::read_below_home;

const std::string leads_out = "a symbolic link on its way leads out of the home";

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A home of the test's own, below a scratch folder that also holds what lies outside it.
struct MadeHome {
  ScratchDir scratch;
  hook_chain::TempHome home{hook_chain::create_unique_folder(scratch.path(), "home")};
  const fs::path& root = home.path();
  fs::path outside = scratch.path() / "outside";
};

// What a read gives, as one text: the bytes, or the refusal after "refused: ".
std::string outcome(const hook_chain::HomeFile& file) {
  return file.refusal.empty() ? file.bytes : "refused: " + file.refusal;
}

// The same lookup one component at a time, as the fallback goes where the kernel cannot resolve
// a path beneath a folder.
std::string walked_outcome(const hook_chain::OpenEntry& home, const fs::path& relative,
                           std::size_t limit) {
  const hook_chain::EntryStep step = hook_chain::walk_below_home(home, relative, false);
  if (step.error) return "refused: " + hook_chain::lookup_refusal(step.error);
  if (step.kind != hook_chain::EntryKind::file) {
    return "refused: it is " + hook_chain::entry_kind_name(step.kind) + ", not a regular file";
  }
  if (step.size > limit) return "refused: too large";
  std::error_code error;
  return hook_chain::read_entry(step.entry, limit, error);
}

struct Lookup {
  std::string path;
  std::string outcome;
};

void expect_lookups(const MadeHome& made, const std::vector<Lookup>& lookups) {
  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(lookup.path);
    EXPECT_EQ(outcome(read_below_home(made.home.folder(), lookup.path, 64)), lookup.outcome);
    EXPECT_EQ(walked_outcome(made.home.folder(), lookup.path, 64), lookup.outcome);
  }
}

TEST(HomeFiles, ReadsRegularFilesBelowTheHomeAndRefusesTheRest) {
  const MadeHome made;
  fs::create_directories(made.root / "a/b");
  write(made.root / "a/file.txt", "hello");
  write(made.root / "a/b/deep.txt", "deep");
  write(made.root / "empty", "");
  write(made.root / "big", std::string(65, 'x'));
  expect_lookups(made, {
                           {"a/file.txt", "hello"},
                           {"a/b/deep.txt", "deep"},
                           {"./a/./b/../file.txt", "hello"},
                           {"a/b/../../a/file.txt", "hello"},
                           {"empty", ""},
                           {"a", "refused: it is a folder, not a regular file"},
                           {"a/..", "refused: it is a folder, not a regular file"},
                           {"missing", "refused: No such file or directory"},
                           {"a/missing/file.txt", "refused: No such file or directory"},
                           {"a/file.txt/more", "refused: Not a directory"},
                           {"../outside", "refused: " + leads_out},
                           {"a/../../outside", "refused: " + leads_out},
                       });
  EXPECT_EQ(outcome(read_below_home(made.home.folder(), "big", 64)),
            "refused: it holds 65 bytes, more than the 64 bytes the suite reads of it");
  EXPECT_EQ(outcome(read_below_home(made.home.folder(), "big", 65)), std::string(65, 'x'));
}

#if !defined(_WIN32)
// Links are followed as long as they stay below the home, whichever way they go; one that leaves
// it, even for a moment, is refused, and so is a chain longer than the system's own lookups take.
TEST(HomeFiles, FollowsLinksOnlyWhileTheyStayBelowTheHome) {
  const MadeHome made;
  fs::create_directories(made.root / "a/b");
  fs::create_directories(made.outside);
  write(made.root / "a/file.txt", "hello");
  write(made.outside / "file.txt", "outside");
  fs::create_symlink("file.txt", made.root / "a/same");
  fs::create_symlink("b/../file.txt", made.root / "a/around");
  fs::create_symlink("../../a/file.txt", made.root / "a/b/up");
  fs::create_directory_symlink("a", made.root / "folder_link");
  fs::create_directory_symlink("../b", made.root / "a/b/loop_back");
  fs::create_symlink(made.root / "a/file.txt", made.root / "absolute_inside");
  fs::create_symlink(made.outside / "file.txt", made.root / "absolute_outside");
  fs::create_symlink("../outside/file.txt", made.root / "relative_outside");
  fs::create_symlink("/dev/zero", made.root / "device");
  fs::create_symlink("/proc/self/fd/0", made.root / "magic");
  fs::create_symlink("nowhere", made.root / "dangling");
  fs::create_symlink("cycle_b", made.root / "cycle_a");
  fs::create_symlink("cycle_a", made.root / "cycle_b");
  // A chain of links, each to the next: 40 are followed, as Linux follows them, one more is not.
  for (int link = 1; link <= 41; ++link) {
    fs::create_symlink(link == 1 ? "a/file.txt" : "chain" + std::to_string(link - 1),
                       made.root / ("chain" + std::to_string(link)));
  }
  make_fifo(made.root / "fifo");
  const std::string too_many = "refused: Too many levels of symbolic links";
  expect_lookups(made, {
                           {"a/same", "hello"},
                           {"a/around", "hello"},
                           {"a/b/up", "hello"},
                           {"folder_link/file.txt", "hello"},
                           {"a/b/loop_back/loop_back/up", "hello"},
                           {"folder_link/../a/file.txt", "hello"},
                           {"chain40", "hello"},
                           {"chain41", too_many},
                           {"cycle_a", too_many},
                           {"absolute_inside", "refused: " + leads_out},
                           {"absolute_outside", "refused: " + leads_out},
                           {"relative_outside", "refused: " + leads_out},
                           {"device", "refused: " + leads_out},
                           {"magic", "refused: " + leads_out},
                           {"dangling", "refused: No such file or directory"},
                           {"fifo", "refused: it is a FIFO, not a regular file"},
                       });
}

// The home's folder is the one the suite made: a tool that moves the home away and puts a link in
// its place, or a folder of its own, changes what the suite reads no more than where it reads.
TEST(HomeFiles, HomeIsTheFolderTheSuiteMadeWhateverTakesItsPlace) {
  const MadeHome made;
  const fs::path cache = made.root / ".zem/kivery/.session-cache";
  fs::create_directories(cache.parent_path());
  write(cache, "the suite's home");
  const fs::path moved = made.scratch.path() / "moved";
  fs::rename(made.root, moved);
  fs::create_directories(made.outside / ".zem/kivery");
  write(made.outside / ".zem/kivery/.session-cache", "outside");
  fs::create_directory_symlink(made.outside, made.root);
  EXPECT_EQ(hook_chain::read_home_text(made.home, cache, 1024), "the suite's home");
  fs::remove(made.root);
  fs::create_directories(made.root / ".zem/kivery");
  write(cache, "a home of the tool's making");
  EXPECT_EQ(hook_chain::read_home_text(made.home, cache, 1024), "the suite's home");
  fs::remove_all(made.root);
  fs::rename(moved, made.root);  // for the home's removal
}
#endif

TEST(HomeFiles, CaseReadFailsNamingTheFileAndWhy) {
  const MadeHome made;
  const fs::path cache = made.root / ".zem/kivery/.session-cache";
  fs::create_directories(cache.parent_path());
  const std::string name = hook_chain::path_utf8(cache);
  write(cache, std::string("{\"a\": \"caf\xC3\xA9\"}\n", 15));
  EXPECT_EQ(hook_chain::read_home_text(made.home, cache, 1024), "{\"a\": \"caf\xC3\xA9\"}\n");
  write(cache, std::string("ok\n\xC3(", 5));
  EXPECT_EQ(case_failure([&] { hook_chain::read_home_text(made.home, cache, 1024); }),
            name + " is not valid UTF-8 at byte offset 3 (0xC3)");
  write(cache, std::string(2048, 'x'));
  EXPECT_EQ(case_failure([&] { hook_chain::read_home_text(made.home, cache, 1024); }),
            "cannot read " + name +
                ": it holds 2048 bytes, more than the 1024 bytes the suite "
                "reads of it");
  fs::resize_file(cache, (std::uintmax_t{8} << 30));  // sparse: nothing is read of it
  EXPECT_EQ(case_failure([&] {
              hook_chain::read_home_text(made.home, cache, hook_chain::session_cache_read_limit);
            }),
            "cannot read " + name +
                ": it holds 8589934592 bytes, more than the 1 MiB the suite "
                "reads of it");
  fs::remove(cache);
  EXPECT_EQ(case_failure([&] { hook_chain::read_home_text(made.home, cache, 1024); }),
            "cannot read " + name + ": No such file or directory");
  const fs::path elsewhere = made.scratch.path() / "elsewhere.txt";
  EXPECT_EQ(
      case_failure([&] { hook_chain::read_home_text(made.home, elsewhere, 1024); }),
      "cannot read " + hook_chain::path_utf8(elsewhere) + ": it is not below the case's home");
}

}  // namespace
}  // namespace hook_chain_tests
