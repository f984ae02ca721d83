// The per-perch message spool: an SQLite database behind a thin RAII layer.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The table every writer of a spool creates; the text is kept byte for byte so that all of
// them agree on it.
inline constexpr std::string_view kSpoolSchema =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

inline constexpr int kBusyTimeoutMs = 5000;

class SpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DatabaseCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

enum class SpoolOpen {
  kExisting,  // the file must exist; nothing is created
  kCreate,    // create the file and the messages table when missing
};

// Opens the spool with the busy timeout set. Throws SpoolError.
Database open_spool(const std::filesystem::path& path, SpoolOpen mode);

void exec(sqlite3* db, const std::string& sql);
Statement prepare(sqlite3* db, std::string_view sql);

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  sqlite3* db_;
  bool open_ = true;
};

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
};

// A row with a positive ttl whose created_at + ttl_seconds lies before now. A ttl of zero or
// less never expires.
bool is_expired(const SpoolRow& row, std::int64_t now);

bool has_messages_table(sqlite3* db);

// Undelivered, unexpired rows in id order.
std::vector<SpoolRow> pending_rows(sqlite3* db, std::int64_t now);

void mark_delivered(sqlite3* db, std::span<const std::int64_t> ids);

// Adds an undelivered row and returns its id. The body is stored byte for byte.
std::int64_t insert_message(sqlite3* db, std::string_view from_id, std::string_view body,
                            std::int64_t created_at, std::int64_t ttl_seconds);

}  // namespace kiv
