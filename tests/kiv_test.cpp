// Tests of the bundled kiv tool. Most run the built binary in a throwaway home, the way an agent
// host would; a few call kiv_core directly.

#include "kiv/kiv.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/spool.hpp"
#include "kiv/io.hpp"
#include "kiv/system.hpp"
#include "reference_paths.hpp"
#include "test_support.hpp"
#include "tool/process.hpp"
#include "wide_text.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

using EnvMap = std::map<std::string, std::string>;
using hook_chain::ProcessResult;
using hook_chain_tests::ScopedEnv;
using hook_chain_tests::ScopedWorkingFolder;

// ---------------------------------------------------------------------------------------------
// Running the binary

// Runs the kiv binary with env set on top of this process's environment (a Home keeps the
// variables kiv reads out of that). With stdout_path (POSIX only), the child's standard output is
// that file instead of a pipe: a shell opens the file there and then becomes kiv.
ProcessResult run_binary(const std::vector<std::string>& args, const EnvMap& env,
                         std::string_view input, const char* stdout_path = nullptr) {
  hook_chain::ProcessSpec request{
      .program = hook_chain::utf8_path(hook_chain_tests::reference_tool),
      .arguments = args,
      .environment = {env.begin(), env.end()},
      .input = std::string(input)};
  if (stdout_path != nullptr) {
    // sh -c takes the first word after the script as $0 and the rest as "$@". So the output path
    // lands in $0, and the tool with its own arguments in "$@": for hook-check into /dev/full the
    // shell runs exec <tool> hook-check >/dev/full. Thanks to exec, the exit code is the tool's
    // own.
    request.arguments.insert(
        request.arguments.begin(),
        {"-c", R"(exec "$@" >"$0")", stdout_path, std::string(hook_chain_tests::reference_tool)});
    request.program = "/bin/sh";
  }
  return hook_chain::run_process(request);
}

// ---------------------------------------------------------------------------------------------
// Files and spools

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode keeps line ends as given on Windows, which matters to the tests that compare
  // message bodies exactly.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed write may show only when the buffered bytes go out, and the destructor would swallow
  // that error, so the flush is forced and checked here.
  if (!file.flush()) throw std::runtime_error("cannot write " + kiv::utf8_of(path));
}

// Every path below root with its size (-1 for folders), to show that nothing changed.
std::map<std::string, std::int64_t> snapshot(const fs::path& root) {
  // The map sorts by relative path, so two snapshots compare equal whatever order the folder
  // iterator used. File contents are not read: the comparison covers names, kinds and sizes.
  std::map<std::string, std::int64_t> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries[kiv::utf8_of(fs::relative(entry.path(), root))] =
        entry.is_regular_file() ? static_cast<std::int64_t>(entry.file_size()) : -1;
  }
  return entries;
}

// Searches the whole tree, so a file that the tool wrote into an unexpected folder is found as
// well.
std::vector<fs::path> files_named(const fs::path& root, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) found.push_back(entry.path());
  }
  return found;
}

// This is the clock function of kiv itself, so the values a test computes are in the same unit as
// the created_at the tool stores.
std::int64_t now_seconds() { return kiv::unix_now(); }

// A spool opened the way another writer would, with plain SQL and the suite's schema text.
class TestSpool {
 public:
  // Opens the file, creating it if needed, and makes sure the messages table is there. The schema
  // says IF NOT EXISTS, so opening a spool that the tool has already made leaves its table and
  // rows alone.
  explicit TestSpool(const fs::path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(kiv::utf8_of(file).c_str(), &raw);
    // SQLite usually hands back a handle even when opening fails, and that handle must be closed
    // too, so db_ takes it before the result is checked.
    db_.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + kiv::utf8_of(file));
    exec(std::string(hook_chain::spool_schema));
  }

  // Inserts one row and returns its id. The defaults describe a pending row that never expires,
  // since hook-check takes a ttl of 0 as no limit. Pass delivered as 1 for a row that was already
  // shown.
  std::int64_t add(std::string_view from, std::string_view body, std::int64_t created_at = 0,
                   std::int64_t ttl = 0, int delivered = 0) {
    auto statement = prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    // Binding by length rather than up to a terminator keeps NUL bytes inside the text.
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the views need not outlive the call.
    sqlite3_bind_text64(statement.get(), 1, from.data(), from.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_text64(statement.get(), 2, body.data(), body.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_int64(statement.get(), 3, created_at);
    sqlite3_bind_int64(statement.get(), 4, ttl);
    sqlite3_bind_int(statement.get(), 5, delivered);
    step_done(statement.get());
    return sqlite3_last_insert_rowid(db_.get());
  }

  // Reads the flag afresh from the file, so it sees what a tool process has committed since this
  // spool was opened. An unknown id throws, so that a missing row is not mistaken for a pending
  // one.
  int delivered(std::int64_t id) {
    auto statement = prepare("SELECT delivered FROM messages WHERE id = ?1");
    sqlite3_bind_int64(statement.get(), 1, id);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) throw std::runtime_error("no such row");
    return sqlite3_column_int(statement.get(), 0);
  }

  struct Row {
    std::string from_id;
    std::string body;
    std::int64_t created_at;
    std::int64_t ttl_seconds;
    int delivered;
  };

  // Returns the rows in id order, which for rows added one after another is the order of
  // insertion.
  std::vector<Row> rows() {
    auto statement = prepare(
        "SELECT from_id, body, created_at, ttl_seconds, delivered FROM messages ORDER BY id");
    std::vector<Row> rows;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      rows.push_back(Row{text(statement.get(), 0), text(statement.get(), 1),
                         sqlite3_column_int64(statement.get(), 2),
                         sqlite3_column_int64(statement.get(), 3),
                         sqlite3_column_int(statement.get(), 4)});
    }
    return rows;
  }

  // sqlite_master holds the text of the CREATE statement, which lets a test compare the table the
  // tool made with the suite's schema. Without a messages table the result is empty.
  std::string table_sql() {
    auto statement =
        prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return {};
    return text(statement.get(), 0);
  }

 private:
  void exec(const std::string& sql) {
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_.get()));
    }
  }
  // The length of -1 tells SQLite to read the statement up to its terminator. The result is
  // wrapped at once, so that the callers hold an owner and not a raw pointer.
  kiv::Statement prepare(const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_.get()));
    }
    return kiv::Statement(raw);
  }
  // A statement that returns no rows must end in SQLITE_DONE; any other result, such as a busy
  // database, becomes an exception that fails the test.
  void step_done(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
  }
  // The text is fetched before its size because sqlite3_column_bytes then reports the length of
  // that same UTF-8 form. Using the length keeps embedded NUL bytes, and an SQL NULL becomes an
  // empty string.
  static std::string text(sqlite3_stmt* statement, int column) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return data ? std::string(data,
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
  }

  kiv::Database db_;
};

// ---------------------------------------------------------------------------------------------
// A throwaway home with a zem home and perches in it

class Home {
 public:
  // zem_below_root: where ZEM_HOME lies below the home.
  explicit Home(fs::path zem_below_root = "zem-data") : zem_below_root_(std::move(zem_below_root)) {
    for (const char* name : {"HOME", "USERPROFILE", "ZEM_HOME", "KIV_SESSION_ID"}) {
      // A null option stands for a variable that is not set, as opposed to one set to an empty
      // value. The list builds each guard in place, so a guard is not moved when the next one is
      // added.
      unset_.emplace_back(name, std::nullopt);
    }
  }
  // A home stands for one folder on disk and one set of unset variables, so it is not copied.
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const fs::path& root() const { return scratch_.path(); }
  // Deliberately not <home>/.zem, so that ZEM_HOME is what leads the tool here.
  fs::path zem() const { return root() / zem_below_root_; }
  fs::path kivery() const { return zem() / "kivery"; }
  fs::path perch(const std::string& agent) const { return kivery() / kiv::path_from_utf8(agent); }
  fs::path cache() const { return kivery() / ".session-cache"; }

  // Makes an agent's folder with an empty inbox and an info.json that ties the agent to the
  // session; a hook call with that session id finds the perch through this file. No spool.db is
  // made, so a test can tell whether the tool created one.
  fs::path make_perch(const std::string& agent, const std::string& session) const {
    const auto dir = perch(agent);
    fs::create_directories(dir / "inbox");
    const json info = {{"kiv_id", agent}, {"started", "12:00:00 PDT"}, {"mode", "listen"},
                       {"pid", 1234},     {"session_id", session},     {"state", "listener"}};
    write_file(dir / "info.json", info.dump());
    write_file(dir / "ready", "");
    return dir;
  }

  // Each call opens a connection of its own and creates the file if it is missing. The perch must
  // exist first, because SQLite does not create folders.
  TestSpool spool(const std::string& agent) const { return TestSpool(perch(agent) / "spool.db"); }

  EnvMap env() const { return {{"HOME", kiv::utf8_of(root())}, {"ZEM_HOME", kiv::utf8_of(zem())}}; }

  // Runs the tool with this home's variables. Entries in extra are applied last, so they add to
  // the home's own or replace them.
  ProcessResult run(const std::vector<std::string>& args, std::string_view input = "",
                    const EnvMap& extra = {}, const char* stdout_path = nullptr) const {
    EnvMap merged = env();
    for (const auto& [name, value] : extra) merged[name] = value;
    return run_binary(args, merged, input, stdout_path);
  }

  // Runs a hook command with the session id in a JSON payload on standard input, in the shape an
  // agent host would send.
  ProcessResult hook(const std::string& command, const std::string& session) const {
    return run({command}, json{{"session_id", session}, {"hook_event_name", "PostToolUse"}}.dump());
  }

 private:
  hook_chain_tests::ScratchDir scratch_;
  fs::path zem_below_root_;
  // The variables kiv reads, unset in this process while the home lives: a child inherits the
  // environment, and must see only the ones its run sets. No run is under way while they change.
  std::list<ScopedEnv> unset_;
};

// The additionalContext of a hook-check output, after checking that the output is a single
// JSON line of the expected shape.
std::string context_of(const ProcessResult& result) {
  // These are EXPECT checks because the ASSERT forms return without a value, which a function with
  // a result cannot do.
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(std::count(result.stdout_bytes.begin(), result.stdout_bytes.end(), '\n'), 1)
      << result.stdout_bytes;
  EXPECT_TRUE(result.stdout_bytes.ends_with('\n')) << result.stdout_bytes;
  // With exceptions turned off, bad JSON gives a discarded value. The test then fails with the raw
  // output in its message, and the caller gets an empty string.
  const auto doc = json::parse(result.stdout_bytes, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << result.stdout_bytes;
  if (doc.is_discarded()) return {};
  const auto& output = doc.at("hookSpecificOutput");
  EXPECT_EQ(output.at("hookEventName"), "PostToolUse");
  const auto context = output.at("additionalContext").get<std::string>();
  EXPECT_TRUE(context.starts_with("<kiv_messages>")) << context;
  EXPECT_TRUE(context.ends_with("</kiv_messages>")) << context;
  return context;
}

// Positions of each piece in text, failing for any piece that is missing.
std::vector<std::size_t> positions(const std::string& text,
                                   const std::vector<std::string>& pieces) {
  // A missing piece keeps its slot as npos, so the results still line up with the pieces when a
  // caller compares their order. Some callers ignore the result and want only the check that each
  // piece is there.
  std::vector<std::size_t> found;
  for (const auto& piece : pieces) {
    found.push_back(text.find(piece));
    EXPECT_NE(found.back(), std::string::npos) << "missing " << piece << " in " << text;
  }
  return found;
}

// googletest builds a new fixture object for each test, so each one starts with an empty home.
// Tests that need several homes, or one at a special path, use plain TEST and make their own.
class KivTest : public ::testing::Test {
 protected:
  Home home;
};

// ---------------------------------------------------------------------------------------------
// hook-check

TEST_F(KivTest, HookCheckWithNothingPendingPrintsNothing) {
  home.make_perch("bare", "s-bare");
  // A file in the inbox without the .msg extension does not count as something pending.
  write_file(home.perch("bare") / "inbox" / "notes.txt", "not a message");
  auto result = home.hook("hook-check", "s-bare");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_FALSE(fs::exists(home.perch("bare") / "spool.db")) << "hook-check must not create a spool";

  // Here a spool exists, but its rows are not to be shown: one was delivered before, and the other
  // lived 10 seconds from a creation time 100 seconds ago.
  home.make_perch("done", "s-done");
  auto spool = home.spool("done");
  spool.add("friend", "already seen", 0, 0, /*delivered=*/1);
  spool.add("friend", "expired", now_seconds() - 100, 10);
  result = home.hook("hook-check", "s-done");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "");
}

TEST_F(KivTest, HookCheckShowsSpoolRowOnceAndClearsFlags) {
  const auto perch = home.make_perch("msg-agent", "s-1");
  auto spool = home.spool("msg-agent");
  const auto id = spool.add("friend", "Hello");
  // Both flag files are put in place first, so that their absence after the run shows that
  // hook-check removed them.
  write_file(perch / ".has-messages", "");
  write_file(perch / ".idle-ready", "");

  const auto context = context_of(home.hook("hook-check", "s-1"));
  EXPECT_NE(context.find(R"(<message from="friend">Hello</message>)"), std::string::npos)
      << context;
  EXPECT_EQ(spool.delivered(id), 1);
  EXPECT_FALSE(fs::exists(perch / ".has-messages"));
  EXPECT_FALSE(fs::exists(perch / ".idle-ready"));

  // The second run finds the row marked as delivered and must stay silent, not print an empty
  // message block.
  const auto again = home.hook("hook-check", "s-1");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stdout_bytes, "") << "a delivered row was shown twice";
}

TEST_F(KivTest, HookCheckEscapesSendersAndBodiesInIdOrder) {
  home.make_perch("agent", "s-1");
  auto spool = home.spool("agent");
  // Together the senders and bodies hold the five characters that XML reserves: <, >, &, and both
  // quotes. Sorted by sender the last row would come first, so the order checked below can come
  // only from the ids.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"friend", R"(a<b & "c")"}, {"o'brien", "x > y"}, {R"(a"b<)", "it's"}};
  for (const auto& [from, body] : rows) spool.add(from, body);

  const auto context = context_of(home.hook("hook-check", "s-1"));
  const auto found =
      positions(context, {R"(<message from="friend">a&lt;b &amp; &quot;c&quot;</message>)",
                          R"(<message from="o&apos;brien">x &gt; y</message>)",
                          R"(<message from="a&quot;b&lt;">it&apos;s</message>)"});
  EXPECT_LT(found[0], found[1]);
  EXPECT_LT(found[1], found[2]);
}

TEST_F(KivTest, HookCheckDrainsInboxAfterSpoolAndOnlyDotMsgFiles) {
  const auto perch = home.make_perch("agent", "s-1");
  const auto inbox = perch / "inbox";
  home.spool("agent").add("spooler", "from the spool");
  // b.msg is written before a.msg, yet a.msg is expected first: inbox files are shown in the order
  // of their names, after the rows of the spool.
  write_file(inbox / "b.msg", "__REPLY_TO__:bob\nsecond line\n");
  write_file(inbox / "a.msg", "no header here");
  write_file(inbox / "c.MSG", "upper case extension");
  write_file(inbox / "x.msg.bak", "backup");

  const auto context = context_of(home.hook("hook-check", "s-1"));
  // A file without the reply header is shown as from "unknown". In the other file the header line
  // is cut off, and the line end that closes the body is kept.
  const auto found = positions(context, {R"(<message from="spooler">from the spool</message>)",
                                         R"(<message from="unknown">no header here</message>)",
                                         "<message from=\"bob\">second line\n</message>"});
  EXPECT_LT(found[0], found[1]);
  EXPECT_LT(found[1], found[2]);
  EXPECT_EQ(context.find("upper case extension"), std::string::npos);
  EXPECT_EQ(context.find("backup"), std::string::npos);

  // Files that were shown are removed, or the next run would show them again. Files that were
  // passed over must stay, since their text has reached nobody.
  EXPECT_FALSE(fs::exists(inbox / "a.msg"));
  EXPECT_FALSE(fs::exists(inbox / "b.msg"));
  EXPECT_TRUE(fs::exists(inbox / "c.MSG"));
  EXPECT_TRUE(fs::exists(inbox / "x.msg.bak"));
}

// An inbox whose full path passes 260 characters is drained like any other. (On Windows
// std::filesystem's directory_iterator lists the working folder instead of such a folder: the
// inbox's messages stayed, and the names of the working folder's .msg files were read there.)
TEST(KivInbox, HookCheckDrainsADeepInboxAndNothingElse) {
  fs::path deep;
  // Five folder names of 60 letters make 304 characters with the separators between them, which is
  // past 260 before the rest of the path is added. Each single name stays short enough for common
  // file systems.
  for (char letter = 'a'; letter < 'f'; ++letter) deep /= std::string(60, letter);
  const Home home(deep / "zem-data");
  const hook_chain_tests::ScratchDir elsewhere;
  write_file(elsewhere.path() / "decoy.msg", "not in the inbox");
  // Declared after elsewhere, so it is destroyed first, while the folder it points to still
  // exists.
  const ScopedWorkingFolder working(elsewhere.path());
  const auto inbox = home.make_perch("agent", "s-1") / "inbox";
  write_file(inbox / "a.msg", "from the deep inbox");

  const auto context = context_of(home.hook("hook-check", "s-1"));
  positions(context, {">from the deep inbox<"});
  // The decoy lies in the working folder, which the tool inherits. Its text may not be shown and
  // its file may not be removed, whatever the length of the inbox's path.
  EXPECT_EQ(context.find("not in the inbox"), std::string::npos) << context;
  EXPECT_FALSE(fs::exists(inbox / "a.msg"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "decoy.msg"));
}

TEST_F(KivTest, ExpiredRowsAreSkippedAndLeftPending) {
  home.make_perch("agent", "s-1");
  auto spool = home.spool("agent");
  const auto now = now_seconds();
  // Created 100 seconds ago with 10 seconds to live, this row ran out 90 seconds ago. The next one
  // has a ttl of 0 and never runs out despite its creation time of 0, and the last has an hour
  // left.
  const auto expired = spool.add("friend", "too late", now - 100, 10);
  const auto forever = spool.add("friend", "never expires", 0, 0);
  const auto fresh = spool.add("friend", "still fresh", now, 3600);

  const auto context = context_of(home.hook("hook-check", "s-1"));
  positions(context, {">never expires<", ">still fresh<"});
  EXPECT_EQ(context.find("too late"), std::string::npos);
  // The expired row keeps its flag at 0: it was not shown, so it is not recorded as delivered.
  EXPECT_EQ(spool.delivered(expired), 0);
  EXPECT_EQ(spool.delivered(forever), 1);
  EXPECT_EQ(spool.delivered(fresh), 1);
}

TEST_F(KivTest, HookCheckSurvivesABrokenSpool) {
  const auto perch = home.make_perch("agent", "s-1");
  // The file has the spool's name but is no SQLite database, so reading the spool fails while the
  // inbox is still good.
  write_file(perch / "spool.db", "this is not a database, just some text that is long enough");
  write_file(perch / "inbox" / "a.msg", "__REPLY_TO__:bob\nstill here");

  const auto result = home.hook("hook-check", "s-1");
  // The trouble is reported on standard error only. context_of also requires exit code 0, so a
  // broken spool neither fails the hook nor holds back the inbox message.
  EXPECT_NE(result.stderr_bytes, "");
  positions(context_of(result), {R"(<message from="bob">still here</message>)"});
}

TEST_F(KivTest, FailedOutputLeavesMessagesPending) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /dev/full and a POSIX shell to hand the tool an output that fails";
#endif
  // Opening /dev/full works, but each write to it fails as on a full disk, so the tool gets as far
  // as printing and fails there.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const auto perch = home.make_perch("agent", "s-1");
  auto spool = home.spool("agent");
  const auto id = spool.add("friend", "keep me");
  write_file(perch / "inbox" / "a.msg", "and me");
  write_file(perch / ".has-messages", "");

  // The hook still ends with 0 and explains itself on standard error. What matters is the order
  // inside the tool: rows are marked and files and flags removed only once the output has gone
  // out.
  const auto failed =
      home.run({"hook-check"}, R"({"session_id":"s-1"})", {}, /*stdout_path=*/"/dev/full");
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_NE(failed.stderr_bytes, "");
  EXPECT_EQ(spool.delivered(id), 0);
  EXPECT_TRUE(fs::exists(perch / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));

  // A later run with a working output shows both messages, so the failed one lost nothing.
  positions(context_of(home.hook("hook-check", "s-1")), {">keep me<", ">and me<"});
}

// ---------------------------------------------------------------------------------------------
// Finding the session's agent

TEST(KivSession, CacheRecordsTheMappingAndKeepsOtherEntries) {
  // cache_before is the text of the cache file before the run, or null for no file at all.
  // keeps_other says whether an entry for another session was readable there and so must survive
  // the rewrite.
  struct Case {
    const char* name;
    std::optional<std::string> cache_before;
    bool keeps_other;
  };
  const Case cases[] = {
      {"no cache", std::nullopt, false},
      {"other entries", R"({"other-session":"someone"})", true},
      {"stale entry", R"({"other-session":"someone","s-1":"gone-agent"})", true},
      {"not json", "{{{ nope", false},
      {"not an object", R"(["s-1","agent"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.make_perch("agent", "s-1");
    home.spool("agent").add("friend", "found you");
    // The stale entry sends s-1 to an agent that has no perch, so the tool must fall back to
    // scanning the perches and then correct that entry. Damaged text and an array hold no usable
    // mapping and are replaced.
    if (c.cache_before) write_file(home.cache(), *c.cache_before);

    positions(context_of(home.hook("hook-check", "s-1")), {">found you<"});
    const auto cache = json::parse(kiv::read_file(home.cache()), nullptr, false);
    ASSERT_TRUE(cache.is_object()) << cache;
    EXPECT_EQ(cache.value("s-1", ""), "agent");
    if (c.keeps_other) {
      EXPECT_EQ(cache.value("other-session", ""), "someone");
    }
    // A longer name that starts with the cache's own would be a temporary file left over from
    // replacing it.
    for (const auto& entry : fs::directory_iterator(home.kivery())) {
      const auto name = kiv::utf8_of(entry.path().filename());
      EXPECT_FALSE(name.starts_with(".session-cache") && name != ".session-cache") << name;
    }
  }
}

// Another process reading the cache (a second kiv run, a virus scanner) does not make the
// rewrite fail: POSIX and Windows 10 replace the file under the reader, and elsewhere (Wine) the
// replace tries again until the reader lets go.
TEST(KivSession, CacheIsReplacedWhileAReaderHoldsItBriefly) {
  const hook_chain_tests::ScratchDir scratch;
  const fs::path cache = scratch.path() / ".session-cache";
  write_file(cache, "old");
  kiv::UniqueFd reader(kiv::system::open_read(cache));
  // This check comes before the thread starts: returning early with a thread still joinable would
  // end the whole program.
  ASSERT_TRUE(reader);
  std::thread letting_go([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.reset();
  });
  // The write starts while the reader still holds the file, for up to 200 milliseconds.
  // EXPECT_NO_THROW catches a failure here, so the join below is reached in either case.
  EXPECT_NO_THROW(kiv::write_file_atomic(cache, "new"));
  letting_go.join();
  EXPECT_EQ(kiv::read_file(cache), "new");
  // The folder held one file before, so a count of 1 means that the cache was replaced and nothing
  // else was added.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1)
      << "a temporary file was left beside the cache";
}

TEST_F(KivTest, CacheHitIsUsedWhileItsPerchExists) {
  home.make_perch("scanned", "s-1");
  home.make_perch("cached", "another-session");
  home.spool("scanned").add("friend", "via scan");
  home.spool("cached").add("friend", "via cache");
  // The info.json of the cached agent names another session, yet the cache entry decides because
  // that agent's perch exists. Only the perch called "scanned" would match in a scan, so the text
  // shown tells which way was taken.
  write_file(home.cache(), R"({"s-1":"cached"})");

  const auto context = context_of(home.hook("hook-check", "s-1"));
  EXPECT_NE(context.find("via cache"), std::string::npos) << context;
  EXPECT_EQ(context.find("via scan"), std::string::npos) << context;
}

TEST_F(KivTest, ScanUsesFolderNameWhenInfoHasNoKivId) {
  const auto perch = home.make_perch("plain", "s-1");
  // This overwrites the file made by make_perch and leaves the session id alone in it. The
  // folder's name then serves as the agent's id, and it is also what goes into the cache.
  write_file(perch / "info.json", R"({"session_id":"s-1"})");
  home.spool("plain").add("friend", "hi");

  positions(context_of(home.hook("hook-check", "s-1")), {">hi<"});
  EXPECT_EQ(json::parse(kiv::read_file(home.cache())).value("s-1", ""), "plain");
}

TEST(KivSession, SessionIdComesFromPayloadElseEnvironment) {
  // None of these payloads yields a session id: no text, broken JSON, a missing key, an empty id,
  // a number instead of a string, and an array instead of an object. For each of them the variable
  // must be used.
  const char* fallback_payloads[] = {
      "", "not json", "{}", R"({"session_id":""})", R"({"session_id":42})", "[1,2]"};
  for (const char* payload : fallback_payloads) {
    SCOPED_TRACE(payload);
    Home home;
    home.make_perch("agent", "s-env");
    home.spool("agent").add("friend", "via env");
    const auto result = home.run({"hook-check"}, payload, {{"KIV_SESSION_ID", "s-env"}});
    positions(context_of(result), {">via env<"});
  }

  // With an id in both places the payload wins. Each id leads to a perch of its own, so the
  // message shown tells which one was used.
  Home home;
  home.make_perch("from-payload", "s-payload");
  home.make_perch("from-env", "s-env");
  home.spool("from-payload").add("friend", "payload wins");
  home.spool("from-env").add("friend", "env loses");
  const auto result =
      home.run({"hook-check"}, R"({"session_id":"s-payload","hook_event_name":"Stop"})",
               {{"KIV_SESSION_ID", "s-env"}});
  const auto context = context_of(result);
  EXPECT_NE(context.find("payload wins"), std::string::npos);
  EXPECT_EQ(context.find("env loses"), std::string::npos);
}

TEST(KivSession, ZemHomeDefaultsToDotZemInTheHomeFolder) {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    SCOPED_TRACE(variable);
    Home home;
    // The perch is built by hand because make_perch would put it below the folder that ZEM_HOME
    // names.
    const auto perch = home.root() / ".zem" / "kivery" / "agent";
    fs::create_directories(perch);
    write_file(perch / "info.json", R"({"kiv_id":"agent","session_id":"s-1"})");
    // Only one of the two home variables is set in each pass, and ZEM_HOME stays unset. That is
    // why run_binary is called directly: Home::run would add both HOME and ZEM_HOME.
    const EnvMap env = {{variable, kiv::utf8_of(home.root())}, {"KIV_SESSION_ID", "s-1"}};

    EXPECT_EQ(run_binary({"deliver", "agent", "bob"}, env, "hi").exit_code, 0);
    positions(context_of(run_binary({"hook-check"}, env, "")), {">hi<"});
  }
}

TEST_F(KivTest, UnknownOrMissingSessionChangesNothing) {
  const auto perch = home.make_perch("agent", "s-1");
  // The spool is a temporary that is closed at the end of this statement, before the snapshot is
  // taken, so that closing it cannot alter the files between the snapshots.
  home.spool("agent").add("friend", "not for you");
  write_file(perch / "inbox" / "a.msg", "nor this");
  write_file(perch / ".has-messages", "");
  write_file(perch / ".idle-ready", "");
  // The snapshot covers the whole home, so it would also reveal a new cache file or a flag set on
  // some other perch.
  const auto before = snapshot(home.root());

  for (const char* command : {"hook-check", "hook-idle"}) {
    for (const char* payload : {R"({"session_id":"nobody"})", "", "{}"}) {
      SCOPED_TRACE(std::string(command) + " " + payload);
      const auto result = home.run({command}, payload);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.stdout_bytes, "");
      EXPECT_EQ(snapshot(home.root()), before);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// hook-idle

TEST_F(KivTest, HookIdleOnlySetsIdleReady) {
  const auto perch = home.make_perch("agent", "s-1");
  auto spool = home.spool("agent");
  const auto id = spool.add("friend", "wait for it");
  write_file(perch / "inbox" / "a.msg", "still queued");
  // With a row, an inbox file and this flag all waiting, any delivery work done by hook-idle would
  // show in the checks below.
  write_file(perch / ".has-messages", "");

  const auto result = home.hook("hook-idle", "s-1");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
  // The file carries its meaning by existing and has no content.
  EXPECT_EQ(fs::file_size(perch / ".idle-ready"), 0u);
  EXPECT_TRUE(fs::exists(perch / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
  EXPECT_EQ(spool.delivered(id), 0);
}

// ---------------------------------------------------------------------------------------------
// deliver

TEST(KivDeliver, BodyRoundTripsByteForByte) {
  // "grüße ✓" in UTF-8; \x65 is the 'e', spelled as an escape so that the one before it ends.
  const char* bodies[] = {"plain", "line one\nline two\n", "gr\xC3\xBC\xC3\x9F\x65 \xE2\x9C\x93\n",
                          "tab\tand\r\nCRLF"};
  // None of these bodies holds a character that hook-check escapes, so the same bytes can be
  // looked for in the context at the end.
  for (const std::string body : bodies) {
    SCOPED_TRACE(body);
    Home home;
    const auto perch = home.make_perch("agent", "s-1");
    // The clock is read on both sides of the run, so created_at can be checked as a range without
    // knowing the exact second in which the tool wrote the row.
    const auto before = now_seconds();
    const auto delivered = home.run({"deliver", "agent", "alice"}, body);
    const auto after = now_seconds();
    EXPECT_EQ(delivered.exit_code, 0) << delivered.stderr_bytes;
    EXPECT_EQ(delivered.stdout_bytes, "");
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));

    // Opened only after the tool has run: the table was made by deliver, and the IF NOT EXISTS in
    // the schema leaves it as it is. So the schema read below is the tool's own.
    auto spool = home.spool("agent");
    // SQLite keeps the statement text, less the IF NOT EXISTS clause.
    std::string stored_schema(hook_chain::spool_schema);
    // The clause has 14 characters, counting the space that follows it.
    stored_schema.erase(stored_schema.find("IF NOT EXISTS "), 14);
    EXPECT_EQ(spool.table_sql(), stored_schema);
    const auto rows = spool.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, body);
    EXPECT_GE(rows[0].created_at, before);
    EXPECT_LE(rows[0].created_at, after);
    EXPECT_EQ(rows[0].ttl_seconds, 0);
    EXPECT_EQ(rows[0].delivered, 0);

    const auto context = context_of(home.hook("hook-check", "s-1"));
    EXPECT_NE(context.find("<message from=\"alice\">" + body + "</message>"), std::string::npos)
        << context;
  }
}

TEST(KivDeliver, InvalidUtf8AndNulBytesAreKeptAndDoNotBreakTheHook) {
  Home home;
  home.make_perch("agent", "s-1");
  // The s suffix makes a std::string of the full length; as a plain literal the text would end at
  // the NUL. The bytes FF and FE can never occur in valid UTF-8.
  const std::string body = "bad \xFF\xFE bytes\0and a nul"s;
  EXPECT_EQ(home.run({"deliver", "agent", "bob"}, body).exit_code, 0);
  // The spool keeps the bytes as they came. Only the hook's output is altered, because JSON has to
  // be valid UTF-8.
  EXPECT_EQ(home.spool("agent").rows().at(0).body, body);

  const auto result = home.hook("hook-check", "s-1");
  EXPECT_EQ(result.stderr_bytes, "");
  const auto context = context_of(result);
  // The bytes EF BF BD are U+FFFD, the replacement character. Only the first one is looked for, so
  // the test does not fix how many there are or how the NUL is shown.
  EXPECT_NE(context.find("bad \xEF\xBF\xBD"), std::string::npos) << "expected U+FFFD: " << context;
}

TEST(KivDeliver, RefusesIdsThatAreNotPlainNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "bob"},   {".", "bob"},   {"..", "bob"},   {"a/b", "bob"},   {"a\\b", "bob"},
      {"agent", ""}, {"agent", "."}, {"agent", ".."}, {"agent", "x/y"}, {"agent", "x\\y"},
  };
  // Each pair has one bad id and one good one, so a refusal can be put down to a single argument.
  // The sender is held to the same rule as the agent.
  for (const auto& [agent, sender] : cases) {
    SCOPED_TRACE("agent '" + agent + "' sender '" + sender + "'");
    Home home;
    // Folders the bad ids would reach, so only the id check stands between them and a write.
    home.make_perch("agent", "s-1");
    fs::create_directories(home.kivery() / "a" / "b");
    fs::create_directories(home.kivery() / "a\\b");

    const auto result = home.run({"deliver", agent, sender}, "body");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.stderr_bytes, "");
    EXPECT_EQ(result.stdout_bytes, "");
    // The search covers the whole home, because a bad id such as ".." would put the files outside
    // the agent's perch.
    EXPECT_TRUE(files_named(home.root(), "spool.db").empty());
    EXPECT_TRUE(files_named(home.root(), ".has-messages").empty());
  }
}

#ifdef _WIN32
// "C:name" is the file name in drive C:'s current folder. With the working folder in the home and
// a folder of that name there, only the id check keeps the tool from writing into it.
TEST(KivDeliver, RefusesIdsThatNameAFileOnADrive) {
  Home home;
  home.make_perch("agent", "s-1");
  fs::create_directories(home.root() / "elsewhere");
  // For a home on drive C: this is "C:", which gives the ids "C:elsewhere" and "C:bob".
  const std::string drive = kiv::utf8_of(home.root().root_name());
  ASSERT_FALSE(drive.empty()) << kiv::utf8_of(home.root());
  const std::pair<std::string, std::string> cases[] = {{drive + "elsewhere", "bob"},
                                                       {"agent", drive + "bob"}};
  for (const auto& [agent, sender] : cases) {
    SCOPED_TRACE("agent '" + agent + "' sender '" + sender + "'");
    ProcessResult result;
    {
      const ScopedWorkingFolder working(home.root());
      result = home.run({"deliver", agent, sender}, "body");
    }
    EXPECT_EQ(result.exit_code, 2);
    // A missing perch also ends with exit code 2, so the word in the message is what shows that
    // the id itself was refused.
    EXPECT_NE(result.stderr_bytes.find("invalid"), std::string::npos) << result.stderr_bytes;
    EXPECT_TRUE(files_named(home.root(), "spool.db").empty());
    EXPECT_TRUE(files_named(home.root(), ".has-messages").empty());
  }
}
#endif

TEST_F(KivTest, DeliverToMissingPerchFails) {
  home.make_perch("agent", "s-1");
  const auto result = home.run({"deliver", "ghost", "bob"}, "hello?");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.stderr_bytes.find("ghost"), std::string::npos) << result.stderr_bytes;
  // A mistyped agent must not bring a perch into being, where messages would pile up for nobody.
  EXPECT_FALSE(fs::exists(home.perch("ghost")));
  EXPECT_TRUE(files_named(home.root(), "spool.db").empty());
}

TEST_F(KivTest, ConcurrentDeliveriesAndChecksShowEachMessageExactlyOnce) {
  // No spool is made beforehand, so the first deliveries and checks also race over its creation.
  home.make_perch("agent", "s-1");
  constexpr int kMessages = 6;
  std::vector<std::string> bodies;
  for (int i = 0; i < kMessages; ++i)
    bodies.push_back(std::string(1, 'm').append(std::to_string(i)));
  // Both vectors have their full size before a thread starts, so each thread writes to an element
  // of its own and nothing is moved meanwhile.
  std::vector<ProcessResult> delivers(kMessages);
  std::vector<ProcessResult> checks(kMessages);
  {
    // A call that cannot be made fails the test here, not the whole program.
    const auto reported = [](const auto& call) {
      // The inner lambda holds a copy of the call, since the one passed in is a temporary that may
      // be gone by the time the thread runs.
      return [call] {
        try {
          call();
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
        }
      };
    };
    // A jthread joins when it is destroyed, so the end of this block waits for all 12 runs. The
    // results live outside the block and are read only after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kMessages; ++i) {
      threads.emplace_back(reported([&, i] {
        delivers[i] = home.run({"deliver", "agent", "bob"}, bodies[i]);
      }));
      threads.emplace_back(reported([&, i] { checks[i] = home.hook("hook-check", "s-1"); }));
    }
  }
  // A check may have run before the last delivery was stored, so one more run collects what is
  // left.
  checks.push_back(home.hook("hook-check", "s-1"));

  std::string shown;
  for (const auto& check : checks) {
    EXPECT_EQ(check.exit_code, 0);
    // A check that found nothing prints nothing, and context_of would reject such empty output.
    if (!check.stdout_bytes.empty()) shown += context_of(check);
  }
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(bodies[i]);
    EXPECT_EQ(delivers[i].exit_code, 0) << delivers[i].stderr_bytes;
    // The angle brackets around the body limit the match to a complete message element.
    const std::string element = ">" + bodies[i] + "<";
    std::size_t count = 0;
    for (auto at = shown.find(element); at != std::string::npos; at = shown.find(element, at + 1)) {
      ++count;
    }
    // A count of 0 means that a message was lost, and 2 that two checks running side by side both
    // showed it.
    EXPECT_EQ(count, 1u) << shown;
  }
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST_F(KivTest, BadCommandLinesPrintUsage) {
  const std::vector<std::string> cases[] = {
      {}, {"bogus"}, {"deliver"}, {"deliver", "agent"}, {"deliver", "agent", "bob", "extra"}};
  // The perch exists, so a delivery with a surplus argument would leave a spool.db if the tool
  // merely ignored the extra word.
  home.make_perch("agent", "s-1");
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Input is supplied in each case, so a refusal comes from the arguments and not from an empty
    // body.
    const auto result = home.run(args, "body");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.stderr_bytes.find("usage"), std::string::npos) << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_FALSE(fs::exists(home.perch("agent") / "spool.db"));
  }
}

// ---------------------------------------------------------------------------------------------
// Inbox file format (in process)

TEST(KivInbox, ParsesReplyHeaderOnlyAtTheStart) {
  // Content is the raw text of an inbox file; from and body are what the parser should make of it.
  struct Case {
    std::string content;
    std::string from;
    std::string body;
  };
  const Case cases[] = {
      {"__REPLY_TO__:bob\nhi\n", "bob", "hi\n"},
      {"__REPLY_TO__:bob\r\nhi", "bob", "hi"},
      {"__REPLY_TO__:bob", "bob", ""},
      {"__REPLY_TO__:\nhi", "unknown", "hi"},
      {"hello\n__REPLY_TO__:eve\n", "unknown", "hello\n__REPLY_TO__:eve\n"},
      {"", "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The header counts only at the very start, and its line end goes with it, whether \n or \r\n.
    // With no line end the rest is the sender and the body is empty. An empty sender becomes
    // "unknown", though its header line is still removed. The same marker on a later line is
    // ordinary body text.
    const auto message = kiv::parse_inbox_message(c.content);
    EXPECT_EQ(message.from, c.from);
    EXPECT_EQ(message.body, c.body);
  }
}

}  // namespace
