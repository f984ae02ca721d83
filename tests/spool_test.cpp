#include "fixtures/spool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fixtures/home.hpp"
#include "fixtures/home_files.hpp"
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
    const int result =
        sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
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
// there (which a broken tool may leave) would block the fixture's open for good, a link would lead
// it out of the folder. Both are refused before SQLite sees the database. Were they not, this test
// would hang rather than fail.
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
      EXPECT_EQ(case_failure([&] { open_spool(path_); }),
                "spool: spool.db" + suffix + " is not a regular file");
      fs::remove(beside);
    }
  }
  // Without them, the database opens as before; a FIFO in its own place is refused as well.
  EXPECT_EQ(count_messages(open_spool(path_), 0), 1);
  fs::remove(path_);
  make_fifo(path_);
  EXPECT_EQ(case_failure([&] { open_spool(path_); }), "spool: spool.db is not a regular file");
}
#endif

// What the tool leaves is read as a bounded copy beneath the home's folder, opened in memory and
// read-only: a home of the test's own, with a perch.
class SpoolCopyTest : public testing::Test {
 protected:
  // The suite's spool with `rows` rows pending and `delivered` delivered, written the way the
  // fixtures and the tool write it.
  void make_spool(int rows, int delivered) const {
    const SpoolConnection connection = open_spool(path_);
    create_spool_schema(connection);
    for (int row = 0; row < rows; ++row) seed_pending_message(connection);
    RawDatabase(path_).execute("UPDATE messages SET delivered = 1 WHERE id <= " +
                               std::to_string(delivered));
  }

  // The report that reading the spool fails the case with.
  std::string read_failure() const {
    return case_failure([&] {
      const SpoolConnection connection = hook_chain::read_spool(home_, path_);
      count_messages(connection, 1);
      count_messages(connection, 0);
    });
  }

  std::string refused(std::string_view why) const {
    return "cannot read " + hook_chain::path_utf8(path_) + ": " + std::string(why);
  }

  ScratchDir scratch_;
  hook_chain::TempHome home_{hook_chain::create_unique_folder(scratch_.path(), "home")};
  fs::path perch_ = home_.path() / ".zem" / "kivery" / "agent";
  fs::path path_ = hook_chain::spool_path(perch_);
  bool made_ = fs::create_directories(perch_);
};

TEST_F(SpoolCopyTest, CountsWhatTheFileHoldsAndLeavesItAsItWas) {
  make_spool(3, 1);
  const std::string before = read_bytes(path_);
  {
    const SpoolConnection connection = hook_chain::read_spool(home_, path_);
    EXPECT_EQ(count_messages(connection, 1), 1);
    EXPECT_EQ(count_messages(connection, 0), 2);
    // Read-only: not even the suite's own statements can change the copy.
    EXPECT_NE(sqlite3_exec(connection.get(), "DELETE FROM messages", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(count_messages(connection, 0), 2);
  }
  EXPECT_EQ(read_bytes(path_), before);
  EXPECT_EQ(entries_of(perch_), (std::set<std::string>{"spool.db"}));
  const auto counts =
      hook_chain::read_spool_counts(home_.folder(), path_.lexically_relative(home_.path()));
  ASSERT_TRUE(std::holds_alternative<hook_chain::SpoolCounts>(counts));
  EXPECT_EQ(std::get<hook_chain::SpoolCounts>(counts).delivered, 1);
  EXPECT_EQ(std::get<hook_chain::SpoolCounts>(counts).pending, 2);
}

// A tool that keeps its spool in WAL mode and closes it leaves a file whose header says so; the
// copy reads it as a database with a rollback journal. A trigger stays unfired: nothing is
// written.
TEST_F(SpoolCopyTest, DatabaseInWalModeAndOneWithTriggersCountAsTheyAre) {
  make_spool(2, 2);
  {
    const RawDatabase database(path_);
    database.execute("PRAGMA journal_mode = WAL");
    database.execute(
        "CREATE TRIGGER endless AFTER UPDATE ON messages BEGIN "
        "UPDATE messages SET delivered = delivered + 1; END");
  }
  ASSERT_EQ(read_bytes(path_).substr(18, 2), std::string("\x02\x02"));
  EXPECT_FALSE(fs::exists(path_.string() + "-wal"));
  const SpoolConnection connection = hook_chain::read_spool(home_, path_);
  EXPECT_EQ(count_messages(connection, 1), 2);
  EXPECT_EQ(count_messages(connection, 0), 0);
}

// The largest spool the suite reads, of the smallest rows, counts whole within the step limit.
TEST_F(SpoolCopyTest, SpoolAtTheSizeLimitCountsWhole) {
  {
    const RawDatabase database(path_);
    database.execute(
        "PRAGMA page_size = 65536; CREATE TABLE messages (delivered INTEGER);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 1000000) "
        "INSERT INTO messages SELECT i % 2 FROM n");
  }
  const auto size = fs::file_size(path_);
  ASSERT_LE(size, hook_chain::spool_read_limit);
  ASSERT_GT(size, hook_chain::spool_read_limit * 3 / 4);
  const SpoolConnection connection = hook_chain::read_spool(home_, path_);
  EXPECT_EQ(count_messages(connection, 1), 500000);
}

// The hostile spools: each fails the case with its reason, quickly, within the memory bound.
TEST_F(SpoolCopyTest, HostileSpoolFailsTheCaseNamingTheFile) {
  const struct {
    std::string_view name;
    std::string sql;  // run on a fresh database, in that order
    std::string report;
  } cases[] = {
      {"view over an endless query",
       "CREATE VIEW messages AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
       "SELECT i AS delivered FROM n",
       refused("messages is a view, not a table")},
      {"view under another case of the name",
       "CREATE TABLE rows (delivered); CREATE VIEW MESSAGES AS SELECT * FROM rows",
       refused("messages is a view, not a table")},
      // A module no build of SQLite has: the schema names it, and SQLite parses it all the same.
      {"virtual table",
       "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES ('table', 'messages', "
       "'messages', 0, 'CREATE VIRTUAL TABLE messages USING absent_module(delivered)')",
       refused("messages is a virtual table, not an ordinary one")},
      {"generated column",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER AS "
       "(length(printf('%.*c', 1000000, 'x'))))",
       refused("messages.delivered is a generated column, computed for each row")},
      {"no such table", "CREATE TABLE other (x)",
       "no such table: messages (SQLite result code 1, extended code 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    RawDatabase(path_).execute(c.sql);
    EXPECT_EQ(read_failure(), c.report);
  }
}

// Triggers on `messages` whose bodies hold `bytes` of SQL text in all, which SQLite parses into
// some 60 times as much memory.
void add_trigger_bodies(const RawDatabase& database, std::size_t bytes) {
  std::string columns = "1";
  for (int i = 0; i < 99; ++i) columns += ",1";
  std::string body;
  for (int i = 0; i < 10; ++i) body += "SELECT " + columns + ";";
  database.execute("BEGIN");
  for (std::size_t made = 0, trigger = 0; made < bytes; made += body.size(), ++trigger) {
    database.execute("CREATE TRIGGER t" + std::to_string(trigger) +
                     " AFTER INSERT ON messages BEGIN " + body + " END");
  }
  database.execute("COMMIT");
}

// SQLite parses the whole schema, whatever it costs, before the first statement runs, and no
// step of its machine counts the parse: a schema of more SQL text than the suite reads is refused
// from the file's own pages. One within the limit is read in a few MiB of SQLite's memory, and
// so are values as long as SQLite reads.
TEST_F(SpoolCopyTest, SchemaPastItsLimitIsRefusedAndWhatIsReadStaysInAFewMebibytes) {
  {
    const RawDatabase database(path_);
    database.execute(std::string(hook_chain::spool_schema));
    add_trigger_bodies(database, hook_chain::spool_schema_limit * 2);
  }
  ASSERT_LT(fs::file_size(path_), hook_chain::spool_read_limit);
  const std::string report = read_failure();
  EXPECT_TRUE(report.starts_with(refused("its schema holds "))) << report;
  EXPECT_TRUE(report.ends_with(" bytes, more than the 64 KiB the suite reads of it")) << report;

  constexpr std::size_t few_mebibytes = std::size_t{6} << 20;
  const struct {
    std::string_view name;
    std::function<void(const RawDatabase&)> make;
  } accepted[] = {
      {"schema just within its limit",
       [](const RawDatabase& database) {
         database.execute(std::string(hook_chain::spool_schema));
         add_trigger_bodies(database, hook_chain::spool_schema_limit - 4096);
       }},
      {"values of 1 MiB",
       [](const RawDatabase& database) {
         database.execute("CREATE TABLE messages (delivered)");
         for (int row = 0; row < 7; ++row) {
           database.execute("INSERT INTO messages VALUES (printf('%.*c', 1048576, '1'))");
         }
       }},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    c.make(RawDatabase(path_));
    sqlite3_int64 now = 0;
    sqlite3_int64 peak = 0;
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 1), SQLITE_OK);
    {
      const SpoolConnection connection = hook_chain::read_spool(home_, path_);
      EXPECT_EQ(count_messages(connection, 1), 0);
    }
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0), SQLITE_OK);
    EXPECT_LT(peak, static_cast<sqlite3_int64>(few_mebibytes));
  }
}

// A database file of 4096-byte pages made by hand, for corrupt files no program of SQLite's would
// leave: the header, then pages laid out one by one.
class HandMadeDatabase {
 public:
  static constexpr std::size_t page_size = 4096;

  explicit HandMadeDatabase(unsigned pages) : file_(pages * page_size, '\0') {
    put(0, std::string_view("SQLite format 3\0", 16));
    put16(16, page_size);
    file_[18] = file_[19] = 1;
    file_[21] = 64;  // payload fractions
    file_[22] = file_[23] = 32;
    put32(24, 1);  // change counter
    put32(28, pages);
    put32(40, 1);  // schema cookie
    put32(44, 4);  // schema format
    put32(56, 1);  // UTF-8
    put32(92, 1);  // the page count is valid for change 1
    put32(96, 3040001);
  }

  // An interior page each of whose cells, and its right-most pointer, lead to `child`.
  void interior(unsigned page, unsigned cells, unsigned child) {
    const std::size_t header = start(page);
    file_[header] = 0x05;
    put16(header + 3, cells);
    put16(header + 5, static_cast<unsigned>(page_size - 5 * cells));
    put32(header + 8, child);
    for (unsigned cell = 0; cell < cells; ++cell) {
      const std::size_t at = page_size - 5 * (cell + 1);
      put16(header + 12 + 2 * cell, static_cast<unsigned>(at));
      put32(page_start(page) + at, child);
      file_[page_start(page) + at + 4] = 1;  // the key
    }
  }

  // A leaf page holding the one cell `cell`.
  void leaf(unsigned page, std::string_view cell) {
    const std::size_t header = start(page);
    const auto at = static_cast<unsigned>(page_size - cell.size());
    file_[header] = 0x0D;
    put16(header + 3, 1);
    put16(header + 5, at);
    put16(header + 8, at);
    put(page_start(page) + at, cell);
  }

  // The cell of the schema's record of `messages (delivered)`, rooted at page `root`.
  static std::string schema_cell(unsigned root) {
    const std::string sql = "CREATE TABLE messages (delivered)";
    std::string record;
    for (const std::size_t serial :
         {std::size_t{6}, 2 * std::size_t{5} + 13, 2 * std::size_t{8} + 13, 2 * std::size_t{8} + 13,
          std::size_t{1}, 2 * sql.size() + 13}) {
      record += static_cast<char>(serial);  // the header's size, then each column's type
    }
    record += "tablemessagesmessages";
    record += static_cast<char>(root);
    record += sql;
    return std::string(1, static_cast<char>(record.size())) + '\x01' + record;
  }

  // The cell of a row of `messages` whose `delivered` is 1.
  static std::string delivered_row() { return std::string("\x02\x01\x02\x09", 4); }

  const std::string& bytes() const { return file_; }

 private:
  static std::size_t page_start(unsigned page) { return (page - 1) * page_size; }
  static std::size_t start(unsigned page) { return page_start(page) + (page == 1 ? 100 : 0); }
  void put(std::size_t at, std::string_view bytes) { file_.replace(at, bytes.size(), bytes); }
  void put16(std::size_t at, unsigned value) {
    file_[at] = static_cast<char>(value >> 8);
    file_[at + 1] = static_cast<char>(value & 0xFF);
  }
  void put32(std::size_t at, unsigned value) {
    put16(at, value >> 16);
    put16(at + 2, value & 0xFFFF);
  }

  std::string file_;
};

// Corrupt trees. The table's: pages 2 to 4 interior pages each of whose cells leads to the next,
// page 5 a leaf of one row, which a scan meets some 200 million times; the count stops at the
// step limit. The schema's own: page 1 leads to page 2 twice, which the suite sees before SQLite
// parses a word.
TEST_F(SpoolCopyTest, CorruptTreesAreRefusedOrStopAtTheStepLimit) {
  HandMadeDatabase endless(5);
  endless.leaf(1, HandMadeDatabase::schema_cell(2));
  for (unsigned page = 2; page <= 4; ++page) {
    endless.interior(page, (HandMadeDatabase::page_size - 12) / 7, page + 1);
  }
  endless.leaf(5, HandMadeDatabase::delivered_row());
  std::ofstream(path_, std::ios::binary) << endless.bytes();
  const std::string why =
      "SQLite took more than " + std::to_string(hook_chain::spool_step_limit) + " steps over it";
  EXPECT_EQ(read_failure(), refused(why));
  const auto listed =
      hook_chain::read_spool_counts(home_.folder(), path_.lexically_relative(home_.path()));
  ASSERT_TRUE(std::holds_alternative<std::string>(listed));
  EXPECT_EQ(std::get<std::string>(listed), why);

  HandMadeDatabase twice(3);
  twice.interior(1, 1, 2);
  twice.leaf(2, HandMadeDatabase::schema_cell(3));
  twice.leaf(3, HandMadeDatabase::delivered_row());
  std::ofstream(path_, std::ios::binary) << twice.bytes();
  EXPECT_EQ(read_failure(), refused("its schema table is malformed (the database is corrupt)"));
}

// Beside the file: a write-ahead log that holds changes the file lacks, or the journal of a
// transaction the tool did not finish. The copy would miss rows; both are refused. A journal the
// tool kept but zeroed (journal_mode PERSIST) or emptied (TRUNCATE) holds nothing.
TEST_F(SpoolCopyTest, ChangesBesideTheFileThatItLacksAreRefused) {
  make_spool(1, 0);
  const ScratchDir elsewhere;
  const fs::path open_copy = elsewhere.path() / "spool.db";
  {
    // Copied while a connection in WAL mode holds committed rows in its log.
    const RawDatabase database(path_);
    database.execute("PRAGMA journal_mode = WAL; UPDATE messages SET delivered = 1");
    for (const std::string suffix : {"", "-wal"}) {
      fs::copy_file(path_.string() + suffix, open_copy.string() + suffix);
    }
  }
  fs::remove(path_);
  fs::rename(open_copy, path_);
  fs::rename(open_copy.string() + "-wal", path_.string() + "-wal");
  const auto wal_size = fs::file_size(path_.string() + "-wal");
  EXPECT_EQ(read_failure(), refused("spool.db-wal holds " + std::to_string(wal_size) +
                                    " bytes of changes not yet written to spool.db (the tool "
                                    "must close the database before it exits)"));
  fs::remove(path_.string() + "-wal");
  fs::remove(path_);

  make_spool(1, 0);
  const fs::path journal = path_.string() + "-journal";
  std::ofstream(journal, std::ios::binary)
      << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) << std::string(4088, '\x01');
  EXPECT_EQ(read_failure(), refused("spool.db-journal holds a transaction the tool did not "
                                    "finish, which spool.db may hold half of"));
  for (const std::string& kept : {std::string(4096, '\0'), std::string()}) {
    std::ofstream(journal, std::ios::binary) << kept;
    const SpoolConnection connection = hook_chain::read_spool(home_, path_);
    EXPECT_EQ(count_messages(connection, 0), 1);
  }
}

TEST_F(SpoolCopyTest, FileThatCannotBeCopiedFailsTheCaseWithWhy) {
  EXPECT_EQ(read_failure(), refused("No such file or directory"));
  std::ofstream(path_, std::ios::binary) << std::string(4096, '\x5A') << "not a database";
  EXPECT_EQ(read_failure(), "file is not a database (SQLite result code 26, extended code 26)");
  fs::resize_file(path_, hook_chain::spool_read_limit + 1);
  EXPECT_EQ(read_failure(), refused("it holds 8388609 bytes, more than the 8 MiB the suite "
                                    "reads of it"));
  const auto listed =
      hook_chain::read_spool_counts(home_.folder(), path_.lexically_relative(home_.path()));
  ASSERT_TRUE(std::holds_alternative<std::string>(listed));
  EXPECT_EQ(std::get<std::string>(listed),
            "it holds 8388609 bytes, more than the 8 MiB the suite reads of it");
}

#if !defined(_WIN32)
// Nothing in the file's place or beside it makes the suite block or leave the home: a FIFO, a
// link out of the home, a link to a device. Were it otherwise, this test would hang.
TEST_F(SpoolCopyTest, FifoOrLinkAtTheFileOrBesideItIsRefused) {
  make_spool(1, 0);
  const ScratchDir outside;
  std::ofstream(outside.path() / "spool.db", std::ios::binary) << read_bytes(path_);
  const std::string leads_out = "a symbolic link on its way leads out of the home";
  for (const std::string suffix : {"", "-journal", "-wal"}) {
    const fs::path at = path_.string() + suffix;
    const std::string name = suffix.empty() ? std::string() : "spool.db" + suffix + ": ";
    const std::string named = suffix.empty() ? std::string() : "spool.db" + suffix + " ";
    const std::pair<std::string, std::string> placed[] = {
        {"fifo", suffix.empty() ? "it is a FIFO, not a regular file"
                                : named + "is a FIFO, not a regular file"},
        {outside.path() / "spool.db", name + leads_out},
        {"/dev/zero", name + leads_out},
        {"../../../../" + (outside.path() / "spool.db").relative_path().string(), name + leads_out},
    };
    fs::path saved = at;
    saved += ".saved";
    if (suffix.empty()) fs::rename(at, saved);
    for (const auto& [target, why] : placed) {
      SCOPED_TRACE(at.string() + " -> " + target);
      if (target == "fifo") {
        make_fifo(at);
      } else {
        fs::create_symlink(target, at);
      }
      EXPECT_EQ(read_failure(), refused(why));
      const auto listed =
          hook_chain::read_spool_counts(home_.folder(), path_.lexically_relative(home_.path()));
      ASSERT_TRUE(std::holds_alternative<std::string>(listed));
      EXPECT_EQ(std::get<std::string>(listed), why);
      fs::remove(at);
    }
    if (suffix.empty()) fs::rename(saved, at);
  }
  // A link that stays below the home is followed, at the file and at a folder on the way.
  fs::rename(path_, home_.path() / "kept.db");
  fs::create_symlink("../../../kept.db", path_);
  EXPECT_EQ(count_messages(hook_chain::read_spool(home_, path_), 0), 1);
  EXPECT_EQ(entries_of(outside.path()), (std::set<std::string>{"spool.db"}));
}
#endif

}  // namespace
}  // namespace hook_chain_tests
