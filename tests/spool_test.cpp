#include "fixtures/spool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "test_support.hpp"

namespace hook_chain_tests {
namespace {

namespace fs = std::filesystem;
using hook_chain::count_messages;
using hook_chain::create_spool_schema;
using hook_chain::open_spool;
using hook_chain::seed_pending_message;
using hook_chain::SpoolConnection;

// A connection of the test's own, to look at what the suite's connection left behind.
class RawDatabase {
 public:
  explicit RawDatabase(const fs::path& path) {
    sqlite3* handle = nullptr;
    const std::string name = hook_chain::path_utf8(path);
    const int result = sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    database_.reset(handle);
    if (result != SQLITE_OK) throw std::runtime_error("cannot open " + name);
  }

  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(database_.get()));
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw,
                                                                               &sqlite3_finalize);
    std::vector<std::vector<std::string>> result;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      std::vector<std::string>& row = result.emplace_back();
      for (int column = 0; column < sqlite3_column_count(raw); ++column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
        row.emplace_back(text != nullptr ? text : "NULL");
      }
    }
    return result;
  }

  void execute(const std::string& sql) const {
    if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(database_.get()));
    }
  }

 private:
  std::unique_ptr<sqlite3, hook_chain::SqliteCloser> database_;
};

using Rows = std::vector<std::vector<std::string>>;

class SpoolTest : public testing::Test {
 protected:
  ScratchDir scratch_;
  fs::path path_ = hook_chain::spool_path(scratch_.path());
};

TEST_F(SpoolTest, SchemaIsCreatedOnceAndStoredAsWritten) {
  EXPECT_EQ(path_, scratch_.path() / "spool.db");
  {
    const SpoolConnection connection = open_spool(path_);
    EXPECT_TRUE(fs::exists(path_));
    create_spool_schema(connection);
    create_spool_schema(connection);
  }
  const RawDatabase database(path_);
  // SQLite keeps the statement's text from the table name on, with IF NOT EXISTS dropped.
  constexpr std::string_view guarded = "CREATE TABLE IF NOT EXISTS ";
  ASSERT_TRUE(hook_chain::spool_schema.starts_with(guarded));
  const std::string stored =
      "CREATE TABLE " + std::string(hook_chain::spool_schema.substr(guarded.size()));
  EXPECT_EQ(database.rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = "
                          "'messages'"),
            Rows{{stored}});
  EXPECT_NE(stored.find("(\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"),
            std::string::npos);
  EXPECT_TRUE(stored.ends_with("DEFAULT 0\n        )"));
}

TEST_F(SpoolTest, SeededMessageIsPendingAndVisibleToOtherConnections) {
  {
    const SpoolConnection connection = open_spool(path_);
    create_spool_schema(connection);
    seed_pending_message(connection);
    EXPECT_EQ(count_messages(connection, 0), 1);
    EXPECT_EQ(count_messages(connection, 1), 0);

    // Committed at once: a second connection sees the row while the first is still open.
    const RawDatabase other(path_);
    EXPECT_EQ(other.rows("SELECT COUNT(*) FROM messages"), Rows{{"1"}});

    // Neither count includes a row whose state is something else.
    other.execute(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('x', 'y', 5, 2)");
    EXPECT_EQ(count_messages(connection, 0), 1);
    EXPECT_EQ(count_messages(connection, 1), 0);
    other.execute("UPDATE messages SET delivered = 1 WHERE id = 1");
    EXPECT_EQ(count_messages(connection, 0), 0);
    EXPECT_EQ(count_messages(connection, 1), 1);
    other.execute("UPDATE messages SET delivered = 0 WHERE id = 1");
  }
  const RawDatabase database(path_);
  EXPECT_EQ(database.rows("SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM "
                          "messages ORDER BY id"),
            (Rows{{"1", "friend", "Hello from integration test", "0", "0", "0"},
                  {"2", "x", "y", "5", "0", "2"}}));
}

TEST_F(SpoolTest, FileThatIsNotADatabaseFailsWithSqliteMessageAndCodes) {
  std::ofstream(path_, std::ios::binary) << std::string(4096, '\x5A') << "not a database";
  const SpoolConnection connection = open_spool(path_);
  const std::string expected = "file is not a database (SQLite result code 26, extended code 26)";
  EXPECT_EQ(case_failure([&] { create_spool_schema(connection); }), expected);
  EXPECT_EQ(case_failure([&] { count_messages(connection, 0); }), expected);
  EXPECT_EQ(case_failure([&] { seed_pending_message(connection); }), expected);
}

TEST_F(SpoolTest, OpenInMissingFolderFails) {
  const fs::path missing = scratch_.path() / "missing" / "spool.db";
  EXPECT_EQ(case_failure([&] { open_spool(missing); }),
            "unable to open database file: " + hook_chain::path_utf8(missing) +
                " (SQLite result code 14, extended code 14)");
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(SpoolTest, MissingTableFailsTheCount) {
  const SpoolConnection connection = open_spool(path_);
  EXPECT_EQ(case_failure([&] { count_messages(connection, 1); }),
            "no such table: messages (SQLite result code 1, extended code 1)");
}

#if !defined(_WIN32)
// SQLite opens the journal, write-ahead log or shared memory beside the database by name: a FIFO
// there (which a broken tool may leave) would block the open for good, a link would lead it out of
// the folder. Both are refused before SQLite sees the database. Were they not, this test would
// hang rather than fail.
TEST_F(SpoolTest, FifoOrLinkBesideTheDatabaseIsRefusedBeforeSqliteOpensIt) {
  {
    const SpoolConnection connection = open_spool(path_);
    create_spool_schema(connection);
    seed_pending_message(connection);
  }
  const ScratchDir outside;
  std::ofstream(outside.path() / "journal") << "outside";
  for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
    fs::path beside = path_;
    beside += suffix;
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(suffix + (fifo ? " FIFO" : " link"));
      if (fifo) {
        make_fifo(beside);
      } else {
        fs::create_symlink(outside.path() / "journal", beside);
      }
      const std::string reason = "spool.db" + suffix + " is not a regular file";
      const auto counts = hook_chain::read_spool_counts(path_);
      ASSERT_TRUE(std::holds_alternative<std::string>(counts));
      EXPECT_EQ(std::get<std::string>(counts), reason);
      EXPECT_EQ(case_failure([&] { open_spool(path_); }), "spool: " + reason);
      fs::remove(beside);
    }
  }
  // Without them, the database reads as before.
  const auto counts = hook_chain::read_spool_counts(path_);
  ASSERT_TRUE(std::holds_alternative<hook_chain::SpoolCounts>(counts));
  EXPECT_EQ(std::get<hook_chain::SpoolCounts>(counts).pending, 1);
  // A FIFO in the database's own place is refused as well.
  fs::remove(path_);
  make_fifo(path_);
  EXPECT_EQ(std::get<std::string>(hook_chain::read_spool_counts(path_)),
            "spool.db is not a regular file");
}
#endif

}  // namespace
}  // namespace hook_chain_tests
