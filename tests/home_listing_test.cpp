// The listing of a failed case's home: what each kind of entry shows, what is never shown, and the
// caps.
#include "fixtures/home_listing.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fixtures/spool.hpp"
#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using hook_chain::home_listing;

const std::string header = "\n\n" + std::string(hook_chain::listing_header) + "\n";

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A spool.db with one delivered and two pending rows.
void make_spool(const fs::path& path) {
  const hook_chain::SpoolConnection connection = hook_chain::open_spool(path);
  hook_chain::create_spool_schema(connection);
  for (int i = 0; i < 3; ++i) hook_chain::seed_pending_message(connection);
  ASSERT_EQ(sqlite3_exec(connection.get(), "UPDATE messages SET delivered = 1 WHERE id = 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

TEST(HomeListing, ShowsEachKindWithoutFollowingLinksOrShowingTheSpool) {
  const ScratchDir home;
  const ScratchDir outside;
  write(outside.path() / "secret.txt", "outside the home");
  const fs::path& root = home.path();
  fs::create_directories(root / "a/perch");
  write(root / "a/b.txt", std::string("hello\0world\n", 12));
  write(root / "big.bin", std::string(5000, 'z'));
  write(root / "empty", "");
  write(root / "long.txt", std::string(75, 'x') + "\u20AC\u20AC\u20AC");
  write(root / "one", "1");
  make_spool(root / "a/perch/spool.db");
  write(root / "a/spool.db", "this spool is not a database, and its bytes stay unshown\n");
  fs::create_directory(root / "c");
  write(root / "c/spool.db-wal", "log bytes stay unshown");
#if !defined(_WIN32)
  // Opening a FIFO for reading would block the listing.
  ASSERT_NO_THROW(make_fifo(root / "fifo"));
  // Windows names hold no line break, and a Windows program makes links only with rights Wine
  // does not grant (the junction case is in system_windows_test.cpp).
  write(root / "name\nbreak", "ok");
  fs::create_directory_symlink(outside.path(), root / "link");
  fs::create_symlink(outside.path() / "secret.txt", root / "file_link");
#endif

  std::string expected = header;
  expected += "a  folder\n";
  expected += "a/b.txt  file, 12 bytes: hello\u2400world\u240A\n";
  expected += "a/perch  folder\n";
  expected += "a/perch/spool.db  file, " +
              std::to_string(fs::file_size(root / "a/perch/spool.db")) +
              " bytes, rows: 1 delivered, 2 pending\n";
  expected += "a/spool.db  file, 57 bytes, rows cannot be read: file is not a database\n";
  expected += "big.bin  file, 5000 bytes\n";
  expected += "c  folder\n";
  expected += "c/spool.db-wal  file, 22 bytes\n";
  expected += "empty  file, 0 bytes\n";
#if !defined(_WIN32)
  expected += "fifo  special file\n";
  expected += "file_link  link -> " + (outside.path() / "secret.txt").string() + "\n";
  expected += "link  link -> " + outside.path().string() + "\n";
#endif
  // The 80th byte is inside the second euro sign: the cut keeps the first only.
  expected += "long.txt  file, 84 bytes, first 78: " + std::string(75, 'x') + "\u20AC\n";
#if !defined(_WIN32)
  expected += "name\u240Abreak  file, 2 bytes: ok\n";
#endif
  expected += "one  file, 1 byte: 1\n";
  EXPECT_EQ(home_listing(root), expected);
  EXPECT_EQ(read_bytes(outside.path() / "secret.txt"), "outside the home");
}

TEST(HomeListing, IsCutAtItsEntryAndByteLimits) {
  const ScratchDir home;
  for (int i = 0; i < 70; ++i) write(home.path() / ("f" + std::to_string(100 + i)), "");
  std::string expected = header;
  for (int i = 0; i < 64; ++i) expected += "f" + std::to_string(100 + i) + "  file, 0 bytes\n";
  EXPECT_EQ(home_listing(home.path()), expected + "... cut after 64 entries\n");

  // 40 lines of 216 bytes: 37 fit in 8 KiB.
  const ScratchDir wide;
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::to_string(10 + i) + std::string(198, 'n');
    write(wide.path() / name, "");
    if (i < 37) lines += name + "  file, 0 bytes\n";
  }
  EXPECT_EQ(home_listing(wide.path()), header + lines + "... cut at 8 KiB\n");
}

TEST(HomeListing, SaysWhyAHomeCannotBeListed) {
  const ScratchDir scratch;
#if defined(_WIN32)
  const std::string missing = std::system_category().message(2);  // ERROR_FILE_NOT_FOUND
#else
  const std::string missing = "No such file or directory";
#endif
  EXPECT_EQ(home_listing(scratch.path() / "gone"),
            header + "(cannot be listed: " + missing + ")\n");
  EXPECT_EQ(home_listing(scratch.path()), header + "(empty)\n");
}

}  // namespace
}  // namespace hook_chain_tests
