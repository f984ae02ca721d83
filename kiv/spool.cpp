/*
 * Stores messages in an SQLite table and reads back those still waiting for delivery. open_spool
 * yields the owning connection handle, and the other functions borrow its raw pointer, so it must
 * outlive every statement and Transaction made from it. Queries run through prepare, bind and
 * step, and a failure at any stage becomes a SpoolError carrying SQLite's message. A message goes
 * in with delivered at 0, is returned by pending_rows until it expires or mark_delivered sets the
 * flag, and is not deleted here.
 */
#include "kiv/spool.hpp"

#include <limits>

#include "kiv/paths.hpp"

namespace kiv {

namespace {

// The message text belongs to the connection's most recent failure, so this must run before any
// other call on db.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw SpoolError(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The text is fetched before its size, since fetching it may convert the value and change the byte
// count. Building from that count keeps embedded NULs, and an SQL NULL becomes an empty string.
std::string column_string(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so text may go away before the
// statement is stepped. Its explicit length means it needs no terminating NUL.
void bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db, "cannot bind a value");
}

void bind_int(sqlite3* db, sqlite3_stmt* statement, int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) fail(db, "cannot bind a value");
}

}  // namespace

Database open_spool(const std::filesystem::path& path, SpoolOpen mode) {
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == SpoolOpen::kCreate) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(utf8_of(path).c_str(), &raw, flags, nullptr);
  // Ownership is taken before rc is checked, because a failed open usually still returns a handle
  // that must be closed. The handle is null when SQLite could not allocate one, and the message
  // then comes from rc alone.
  Database db(raw);
  if (rc != SQLITE_OK) {
    throw SpoolError("cannot open " + utf8_of(path) + ": " +
                     (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  // Set before the schema runs, so that creating the table also waits for another connection's
  // lock.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (mode == SpoolOpen::kCreate) exec(db.get(), std::string(kSpoolSchema));
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(db, "cannot run '" + sql.substr(0, sql.find('\n')) + "'");
  }
}

Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SpoolError("statement too long");
  }
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) fail(db, "cannot prepare '" + std::string(sql) + "'");
  return statement;
}

// IMMEDIATE claims the write lock at once, so contention shows up here and not at a later write.
// If this throws, the destructor does not run and no rollback is tried.
Transaction::Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  // open_ stays true when COMMIT throws, so the destructor still rolls back.
  exec(db_, "COMMIT");
  open_ = false;
}

// The last valid second is inclusive: with created_at 100 and a ttl of 50, the row is live at 150
// (100 < 100 is false) and expired at 151.
bool is_expired(const SpoolRow& row, std::int64_t now) {
  // Written as a subtraction so that huge created_at or ttl values cannot overflow.
  return row.ttl_seconds > 0 && row.created_at < now - row.ttl_seconds;
}

bool has_messages_table(sqlite3* db) {
  auto statement =
      prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db, "cannot read the spool schema");
}

std::vector<SpoolRow> pending_rows(sqlite3* db, std::int64_t now) {
  auto statement = prepare(db,
                           "SELECT id, from_id, body, created_at, ttl_seconds FROM messages "
                           "WHERE delivered = 0 ORDER BY id");
  std::vector<SpoolRow> rows;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    SpoolRow row{
        .id = sqlite3_column_int64(statement.get(), 0),
        .from_id = column_string(statement.get(), 1),
        .body = column_string(statement.get(), 2),
        .created_at = sqlite3_column_int64(statement.get(), 3),
        .ttl_seconds = sqlite3_column_int64(statement.get(), 4),
    };
    // Expired rows are skipped but stay in the table undelivered.
    if (!is_expired(row, now)) rows.push_back(std::move(row));
  }
  // The loop also ends on an error, and throwing then keeps a partial list from passing as
  // complete.
  if (rc != SQLITE_DONE) fail(db, "cannot read pending messages");
  return rows;
}

// An id that matches no row is not an error. No transaction is opened here, so unless the caller
// holds one, ids before a failing one stay marked.
void mark_delivered(sqlite3* db, std::span<const std::int64_t> ids) {
  auto statement = prepare(db, "UPDATE messages SET delivered = 1 WHERE id = ?1");
  for (const std::int64_t id : ids) {
    bind_int(db, statement.get(), 1, id);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db, "cannot mark a message delivered");
    // A stepped statement must be reset before it accepts the next id.
    sqlite3_reset(statement.get());
  }
}

std::int64_t insert_message(sqlite3* db, std::string_view from_id, std::string_view body,
                            std::int64_t created_at, std::int64_t ttl_seconds) {
  auto statement = prepare(db,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                           "delivered) VALUES (?1, ?2, ?3, ?4, 0)");
  bind_text(db, statement.get(), 1, from_id);
  bind_text(db, statement.get(), 2, body);
  bind_int(db, statement.get(), 3, created_at);
  bind_int(db, statement.get(), 4, ttl_seconds);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(db, "cannot store the message");
  // The id column is the table's rowid, so this is the new message's id. It is kept per
  // connection, so inserts by other connections do not affect it.
  return sqlite3_last_insert_rowid(db);
}

}  // namespace kiv
