// The fixtures' Windows services: where homes go and what they are called, a tree removal and
// listing that never follow a junction or link, read-only trees, and the 100 ns clock.
#include "api_windows.hpp"
// FSCTL_SET_REPARSE_POINT; after windows.h, which it needs.
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/home.hpp"
#include "fixtures/inbox.hpp"
#include "fixtures/system.hpp"
#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using hook_chain::path_utf8;

std::string last_error_text() {
  return std::system_category().message(static_cast<int>(::GetLastError()));
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Makes `link` a junction to the folder `target`. Returns why it could not, or nothing.
std::string make_junction(const fs::path& link, const fs::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return "CreateDirectoryW: " + last_error_text();
  const HANDLE handle =
      ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "CreateFileW: " + last_error_text();
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring& print = target.native();
  // Tag, data length, reserved; the offsets and lengths of both names; both names, each ended.
  const auto sub_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const auto print_bytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  const USHORT names_bytes = sub_bytes + print_bytes + 2 * sizeof(wchar_t);
  const USHORT data_length = 4 * sizeof(USHORT) + names_bytes;
  std::vector<unsigned char> buffer(8 + data_length);
  const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
  const USHORT header[6] = {
      data_length, 0, 0, sub_bytes, static_cast<USHORT>(sub_bytes + sizeof(wchar_t)), print_bytes};
  std::memcpy(buffer.data(), &tag, sizeof tag);
  std::memcpy(buffer.data() + 4, header, sizeof header);
  std::memcpy(buffer.data() + 16, substitute.c_str(), sub_bytes + sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + sub_bytes + sizeof(wchar_t), print.c_str(),
              print_bytes + sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL made =
      ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  const std::string why = made ? std::string() : "FSCTL_SET_REPARSE_POINT: " + last_error_text();
  ::CloseHandle(handle);
  if (!why.empty()) return why;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "the junction was accepted but is not there";
  }
  return {};
}

// Makes `link` a symbolic link to the file `target`. Returns why it could not, or nothing.
std::string make_file_link(const fs::path& link, const fs::path& target) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "CreateSymbolicLinkW: " + last_error_text();
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "CreateSymbolicLinkW reported success but made no link";
  }
  return {};
}

void set_read_only(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path_utf8(path);
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY))
      << path_utf8(path);
}

// Homes go to the folder the system names through TMP, and are called .tmp and six letters or
// digits.
TEST(SystemWindows, HomeLandsInTheTemporaryFolderUnderAUniqueName) {
  const ScratchDir temp;
  const ScopedEnv tmp("TMP", path_utf8(temp.path()));
  const ScopedEnv temp_variable("TEMP", path_utf8(temp.path()));
  fs::path path;
  {
    const hook_chain::TempHome home = hook_chain::setup_home();
    path = home.path();
    EXPECT_TRUE(fs::equivalent(path.parent_path(), temp.path())) << path_utf8(path);
    const std::string name = path_utf8(path.filename());
    EXPECT_TRUE(name.starts_with(".tmp") && name.size() == 10 &&
                std::all_of(name.begin() + 4, name.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << name;
    EXPECT_TRUE(fs::is_regular_file(path / ".claude" / "settings.json"));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(SystemWindows, RemovalTakesAJunctionAwayAndLeavesItsTargetWhole) {
  const ScratchDir outside;
  write_text(outside.path() / "precious.txt", "keep me");
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree / "deep");
  const std::string why = make_junction(tree / "deep" / "junction", outside.path());
  if (!why.empty()) GTEST_SKIP() << "this system cannot make a junction here: " << why;
  ASSERT_TRUE(fs::exists(tree / "deep" / "junction" / "precious.txt"));

  hook_chain::remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_bytes(outside.path() / "precious.txt"), "keep me");

  // A junction given as the root itself goes too, and only it.
  ASSERT_EQ(make_junction(scratch.path() / "root_junction", outside.path()), "");
  hook_chain::remove_tree(scratch.path() / "root_junction");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / "root_junction")));
  EXPECT_EQ(read_bytes(outside.path() / "precious.txt"), "keep me");
}

TEST(SystemWindows, RemovalTakesAFileLinkAwayAndLeavesItsTargetWhole) {
  const ScratchDir outside;
  write_text(outside.path() / "precious.txt", "keep me");
  set_read_only(outside.path() / "precious.txt");
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree);
  const std::string why = make_file_link(tree / "link.txt", outside.path() / "precious.txt");
  if (!why.empty()) GTEST_SKIP() << "this system cannot make a symbolic link here: " << why;

  hook_chain::remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_bytes(outside.path() / "precious.txt"), "keep me");
  // Still read-only: removal cleared the attribute of the link, not of its target.
  EXPECT_NE(
      ::GetFileAttributesW((outside.path() / "precious.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
      0u);
}

TEST(SystemWindows, RemovalTakesAReadOnlyTreeAway) {
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree / "inner" / "deeper");
  write_text(tree / "file.txt", "a");
  write_text(tree / "inner" / "file.txt", "b");
  write_text(tree / "inner" / "deeper" / "file.txt", "c");
  for (const fs::path& path :
       {tree / "file.txt", tree / "inner" / "file.txt", tree / "inner" / "deeper" / "file.txt",
        tree / "inner" / "deeper", tree / "inner", tree}) {
    set_read_only(path);
  }
  hook_chain::remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// Whether this system deletes with POSIX semantics in the folder `scratch`: the name of a file
// goes at once, while a handle on it is still open.
bool posix_delete_offered(const fs::path& scratch) {
  const fs::path probe = scratch / "probe";
  write_text(probe, "");
  const HANDLE file =
      ::CreateFileW(probe.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS, by FileDispositionInfoEx.
  DWORD flags = 0x1 | 0x2;
  const bool offered =
      ::SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &flags,
                                   sizeof flags) != FALSE &&
      !fs::exists(probe);
  ::CloseHandle(file);
  return offered;
}

// A virus scanner or an indexer that holds a file open in the home does not keep the home.
TEST(SystemWindows, RemovalTakesATreeAwayWhileAFileInItIsHeldOpen) {
  const ScratchDir scratch;
  if (!posix_delete_offered(scratch.path())) {
    GTEST_SKIP() << "this system does not delete with POSIX semantics here (Wine 8 does not): a "
                    "file held open stays until it is closed, and so does its folder";
  }
  const fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree / "inner");
  write_text(tree / "inner" / "held.txt", "held");
  const HANDLE holder = ::CreateFileW((tree / "inner" / "held.txt").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << last_error_text();
  hook_chain::remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  ::CloseHandle(holder);
}

// `path` as a path that Windows takes as it is: no device names, no trimmed dots or spaces, no
// length limit.
std::wstring verbatim(const fs::path& path) { return L"\\\\?\\" + fs::absolute(path).native(); }

void make_verbatim_folder(const fs::path& path) {
  ASSERT_TRUE(::CreateDirectoryW(verbatim(path).c_str(), nullptr))
      << path_utf8(path) << ": " << last_error_text();
}

void make_verbatim_file(const fs::path& path) {
  const HANDLE file = ::CreateFileW(verbatim(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path_utf8(path) << ": " << last_error_text();
  ::CloseHandle(file);
}

bool verbatim_exists(const fs::path& path) {
  return ::GetFileAttributesW(verbatim(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Names a plain path rewrites (device names, trailing dots and spaces), made through verbatim
// paths, and a chain of folders past 260 characters (made by full paths, which Wine resolves
// one component at a time: deeper chains take minutes to make there): all go, with nothing left to
// report.
TEST(SystemWindows, RemovalTakesNamesThatPathsRewriteAndChainsPastThePathLimit) {
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  make_verbatim_folder(tree);
  for (const char* name : {"nul", "con", "com1", "aux.txt", "trail.", "space ", "dots..."}) {
    SCOPED_TRACE(name);
    make_verbatim_file(tree / name);
  }
  make_verbatim_folder(tree / "dir.");
  make_verbatim_file(tree / "dir." / "prn");
  fs::path deep = tree / "chain";
  make_verbatim_folder(deep);
  for (int level = 0; level < 150; ++level) {
    deep /= "d";
    ASSERT_NO_FATAL_FAILURE(make_verbatim_folder(deep));
  }
  make_verbatim_file(deep / "con ");
  ASSERT_TRUE(verbatim_exists(tree / "nul") && verbatim_exists(deep / "con "));

  EXPECT_EQ(hook_chain::remove_tree(tree), "");
  EXPECT_FALSE(verbatim_exists(tree));
}

// A read-only tree, and folders whose access list denies their owner deleting, listing and
// entering them: the removal opens them up and takes them away.
TEST(SystemWindows, RemovalOpensUpReadOnlyEntriesAndFoldersThatDenyDeleting) {
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree / "denied" / "inner");
  write_text(tree / "denied" / "inner" / "file.txt", "x");
  write_text(tree / "denied" / "file.txt", "y");
  set_read_only(tree / "denied" / "file.txt");
  // Everyone is denied deleting the folder, listing it, passing through it and deleting in it.
  for (const fs::path& folder : {tree / "denied" / "inner", tree / "denied"}) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(D;;0x10061;;;WD)(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr))
        << last_error_text();
    const BOOL set = ::SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor);
    ::LocalFree(descriptor);
    ASSERT_TRUE(set) << path_utf8(folder) << ": " << last_error_text();
  }
  EXPECT_EQ(hook_chain::remove_tree(tree), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

// A file another program holds open without sharing its deletion is tried again for a while:
// released in time, the tree goes; held for good, it stays and is named.
TEST(SystemWindows, RemovalWaitsForAFileHeldOpenAndNamesItWhenItStays) {
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree / "inner");
  const fs::path held = tree / "inner" / "held.txt";
  const auto hold = [&] {
    write_text(held, "held");
    return ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  };
  HANDLE holder = hold();
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << last_error_text();
  const std::string remained = hook_chain::remove_tree(tree);
  EXPECT_TRUE(remained.starts_with("inner\\held.txt: ")) << remained;
  EXPECT_TRUE(fs::exists(held));
  ::CloseHandle(holder);

  holder = hold();
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << last_error_text();
  std::thread release([holder] {
    ::Sleep(200);
    ::CloseHandle(holder);
  });
  EXPECT_EQ(hook_chain::remove_tree(tree), "");
  release.join();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

// While the tree is removed, another thread keeps swapping a folder of it for a junction to an
// outside folder: whatever the timing, the outside keeps every file.
TEST(SystemWindows, RemovalNeverFollowsAJunctionSwappedInWhileItRuns) {
  const ScratchDir outside;
  const ScratchDir scratch;
  const std::string why = make_junction(scratch.path() / "probe", outside.path());
  if (!why.empty()) GTEST_SKIP() << "this system cannot make a junction here: " << why;
  for (int i = 0; i < 20; ++i) write_text(outside.path() / ("precious" + std::to_string(i)), "k");
  const fs::path tree = scratch.path() / "tree";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::create_directories(tree / "a" / "b");
    for (int i = 0; i < 100; ++i) write_text(tree / "a" / ("f" + std::to_string(i)), "x");
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      while (!stop) {
        if (!::MoveFileW((tree / "a").c_str(), (tree / "away").c_str())) continue;
        if (make_junction(tree / "a", outside.path()).empty()) {
          ::RemoveDirectoryW((tree / "a").c_str());
        }
        ::MoveFileW((tree / "away").c_str(), (tree / "a").c_str());
      }
    });
    hook_chain::remove_tree(tree);
    stop = true;
    swapper.join();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(read_bytes(outside.path() / ("precious" + std::to_string(i))), "k") << i;
    }
    hook_chain::remove_tree(tree);
  }
}

// The listing as lines of path, kind and what the kind shows.
std::vector<std::string> listing_lines(const fs::path& root) {
  const hook_chain::TreeListing listing = hook_chain::list_tree(root, 64, 80, 4096);
  EXPECT_FALSE(listing.error) << listing.error.message();
  EXPECT_FALSE(listing.cut);
  std::vector<std::string> lines;
  for (const hook_chain::TreeEntry& entry : listing.entries) {
    std::string line = hook_chain::generic_path_utf8(entry.path) + " ";
    switch (entry.kind) {
      case hook_chain::TreeEntry::Kind::folder:
        line += "folder";
        break;
      case hook_chain::TreeEntry::Kind::file:
        line += "file " + std::to_string(entry.size) + " '" + entry.head + "'";
        break;
      case hook_chain::TreeEntry::Kind::link:
        line += "link -> " + entry.target;
        break;
      case hook_chain::TreeEntry::Kind::other:
        line += "other";
        break;
    }
    if (entry.error) line += " error: " + entry.error.message();
    lines.push_back(line);
  }
  return lines;
}

TEST(SystemWindows, ListingShowsEntriesInByteOrderWithTheirHeads) {
  const ScratchDir scratch;
  const fs::path root = scratch.path();
  fs::create_directories(root / "folder" / "Empty");
  write_text(root / "folder" / "note.txt", "hello");
  write_text(root / "big.bin", std::string(5000, 'x'));
  write_text(root / "B.txt", "");
  write_text(root / hook_chain::utf8_path("\xC3\xBC.txt"), "\xC3\xBC");
  set_read_only(root / "B.txt");
  // Names sort by their UTF-8 bytes: upper case before lower case, ASCII before the rest.
  EXPECT_EQ(listing_lines(root), (std::vector<std::string>{
                                     "B.txt file 0 ''",
                                     "big.bin file 5000 ''",
                                     "folder folder",
                                     "folder/Empty folder",
                                     "folder/note.txt file 5 'hello'",
                                     "\xC3\xBC.txt file 2 '\xC3\xBC'",
                                 }));
}

TEST(SystemWindows, ListingShowsAJunctionWithItsTargetAndNeverEntersIt) {
  const ScratchDir outside;
  write_text(outside.path() / "secret.txt", "secret");
  const ScratchDir scratch;
  const std::string why = make_junction(scratch.path() / "junction", outside.path());
  if (!why.empty()) GTEST_SKIP() << "this system cannot make a junction here: " << why;
  EXPECT_EQ(listing_lines(scratch.path()),
            std::vector<std::string>{"junction link -> " + path_utf8(outside.path())});
}

// A home below a deep temporary folder: full paths beyond 260 characters are listed and removed.
TEST(SystemWindows, ListingAndRemovalReachPathsBeyond260Characters) {
  const ScratchDir scratch;
  const fs::path tree = scratch.path() / "tree";
  fs::path deep = tree;
  std::vector<std::string> expected;
  std::string relative;
  for (char letter = 'a'; path_utf8(deep).size() <= 300; ++letter) {
    const std::string name(60, letter);
    relative += (relative.empty() ? "" : "/") + name;
    deep /= name;
    expected.push_back(relative + " folder");
  }
  std::error_code error;
  fs::create_directories(deep, error);
  if (error) {
    GTEST_SKIP() << "this system takes no path of " << path_utf8(deep).size()
                 << " characters (LongPathsEnabled is off): " << error.message();
  }
  write_text(deep / "note.txt", "deep");
  ASSERT_TRUE(fs::exists(deep / "note.txt"));
  expected.push_back(relative + "/note.txt file 4 'deep'");
  EXPECT_EQ(listing_lines(tree), expected);
  hook_chain::remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

TEST(SystemWindows, ClockCountsWholeHundredsOfNanoseconds) {
  using namespace std::chrono;
  for (int i = 0; i < 20; ++i) {
    const system_clock::time_point now = hook_chain::precise_now();
    const auto nanoseconds_since_1970 = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    EXPECT_EQ(nanoseconds_since_1970 % 100, 0) << nanoseconds_since_1970;
    EXPECT_LT(abs(duration_cast<milliseconds>(now - system_clock::now()).count()), 2000);
    const std::string name = hook_chain::inbox_message_name(now);
    const std::string stamp = name.substr(0, name.find('-'));
    EXPECT_EQ(stamp, std::to_string(nanoseconds_since_1970)) << name;
    EXPECT_TRUE(stamp.ends_with("00")) << name;
  }
}

}  // namespace
}  // namespace hook_chain_tests
