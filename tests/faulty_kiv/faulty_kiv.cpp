// faulty_kiv: the reference kiv tool with one misbehaviour switched on, for the fault matrix.
//
// KIV_FAULT="<subcommand>:<fault>" switches a fault on for the runs of that subcommand ("*": of
// every subcommand); several such requests, separated by commas, switch on one fault each. Other
// runs, and every run without KIV_FAULT, are the reference tool's. A fault is a perturbation
// around the real command: the command runs through kiv_core with its output captured, then the
// fault changes what it printed, what it left behind or how the process ends.
// See fault_contract.hpp for KIV_FAULT_PIDS and KIV_FAULT_TARGET. An unknown fault, or one named
// with a subcommand it does not fit, ends every run with status 125 and says why on stderr.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fault_contract.hpp"
#include "fault_system.hpp"
#include "kiv/kiv.hpp"
#include "kiv/system.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int status_bad_fault = 125;

// A fault that cannot be carried out as asked: a wrong KIV_FAULT, or its setting missing.
class BadFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string environment_value(const char* name) { return kiv::system::env_value(name); }

// Appends "<pid> <role>" to the pids file, when one is named.
void record_pid(int pid, std::string_view role) {
  const std::string file = environment_value(faulty_kiv::pids_variable);
  if (file.empty()) return;
  faulty_kiv::append_line(kiv::path_from_utf8(file), std::to_string(pid) + " " + std::string(role));
}

// One run of the tool as a fault sees it: the real command, its captured output and the places it
// works on.
class Run {
 public:
  explicit Run(std::vector<std::string> args)
      : args_(std::move(args)), env_(kiv::env_from_process()) {}

  const std::string& input() {
    if (!input_) input_ = kiv::read_all(kiv::system::kStdin);
    return *input_;
  }

  // Runs the real command on the input, capturing what it prints into out and err.
  void work() {
    const std::string& given = input();
    const kiv::Streams streams{
        .read_input = [&given] { return given; },
        .out =
            [this](std::string_view data) {
              out.append(data);
              return true;
            },
        .err =
            [this](std::string_view data) {
              err.append(data);
              return true;
            },
    };
    status = kiv::run_kiv(args_, env_, streams);
  }

  // Writes what is captured to the real standard output and error.
  void emit() {
    kiv::write_all(kiv::system::kStdout, out);
    kiv::write_all(kiv::system::kStderr, err);
    out.clear();
    err.clear();
  }

  fs::path home() const {
    if (env_.home.empty()) throw BadFault("HOME is not set");
    return kiv::path_from_utf8(env_.home);
  }

  fs::path zem_home() const {
    const auto zem = kiv::zem_home(env_);
    if (!zem) throw BadFault("none of ZEM_HOME, HOME, USERPROFILE is set");
    return *zem;
  }

  std::string session_id() {
    const auto id = kiv::session_id_from(input(), env_);
    if (!id) throw BadFault("no session id for the hook");
    return *id;
  }

  // The perch the command works on: the hook's session's (found by a scan, which leaves the
  // session cache alone) or the deliver's agent's.
  fs::path perch() {
    if (args_.at(0) == "deliver") return kiv::perch_dir(zem_home(), args_.at(1));
    const auto found = kiv::find_perch_by_scan(zem_home(), session_id());
    if (!found) throw BadFault("no perch for session '" + session_id() + "'");
    return found->dir;
  }

  std::string out;
  std::string err;
  int status = 0;

 private:
  std::vector<std::string> args_;
  kiv::Env env_;
  std::optional<std::string> input_;
};

int finish(Run& run) {
  run.emit();
  return run.status;
}

// The spool of a perch that has one; spool faults leave a perch without one alone.
std::optional<kiv::Database> existing_spool(const fs::path& perch) {
  if (!fs::exists(kiv::spool_path(perch))) return std::nullopt;
  return kiv::open_spool(kiv::spool_path(perch), kiv::SpoolOpen::kExisting);
}

void exec_on_spool(Run& run, const std::string& sql) {
  if (auto spool = existing_spool(run.perch())) kiv::exec(spool->get(), sql);
}

std::vector<fs::path> inbox_messages(const fs::path& perch) {
  std::vector<fs::path> messages;
  for (const auto& entry : fs::directory_iterator(kiv::inbox_dir(perch))) {
    if (kiv::is_inbox_message_name(entry.path())) messages.push_back(entry.path());
  }
  return messages;
}

// Rewrites the additionalContext of a hook output the way `change` says; an empty output (nothing
// pending) stays empty.
template <typename Change>
std::string rewrite_context(const std::string& output, Change change) {
  if (output.empty()) return output;
  auto json = nlohmann::ordered_json::parse(output);
  auto& context = json.at("hookSpecificOutput").at("additionalContext");
  std::string text = context.get<std::string>();
  change(text);
  context = text;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Swaps the case of the letters of every message body in a kiv_messages block; entity references
// stay as they are.
void swap_body_case(std::string& context) {
  constexpr std::string_view open = "<message ";
  constexpr std::string_view close = "</message>";
  for (std::size_t at = context.find(open); at != std::string::npos; at = context.find(open, at)) {
    const std::size_t body = context.find('>', at) + 1;
    const std::size_t end = context.find(close, body);
    bool in_entity = false;
    for (std::size_t i = body; i < end; ++i) {
      const auto c = static_cast<unsigned char>(context[i]);
      if (c == '&') in_entity = true;
      if (!in_entity && std::isalpha(c)) {
        context[i] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
      }
      if (c == ';') in_entity = false;
    }
    at = end;
  }
}

// --- Faults any subcommand can have ---

int exit_three(Run& run) {
  run.work();
  run.emit();
  return 3;
}

int extra_line_feed(Run& run) {
  run.work();
  run.out += '\n';
  return finish(run);
}

int hang(Run& run) {
  run.work();
  run.emit();
  faulty_kiv::sleep_forever();
}

// Does the work, but only after slow_start: a tool that takes long without hanging.
int slow(Run& run) {
  std::this_thread::sleep_for(faulty_kiv::slow_start);
  run.work();
  return finish(run);
}

// Exits normally but leaves a process of its group behind that holds standard output open.
int background_holds_stdout(Run& run) {
  run.work();
  run.emit();
  record_pid(faulty_kiv::start_background_holding_stdout(), faulty_kiv::background_role);
  return run.status;
}

// Exits normally, leaving a helper that holds none of the tool's streams and writes into the
// home a second later, as a tool that hands slow work to a process of its own does.
int leave_late_helper(Run& run, bool own_session) {
  run.work();
  const fs::path folder = run.home() / ".zem" / "kivery" / "late-helper";
  record_pid(faulty_kiv::start_late_helper(folder, own_session), faulty_kiv::background_role);
  return finish(run);
}

int late_helper(Run& run) { return leave_late_helper(run, false); }

// The same helper after setsid: outside the tool's process group.
int late_helper_in_own_session(Run& run) { return leave_late_helper(run, true); }

// Writes to one stream without end, 1 MiB at a time, until the writing fails.
int write_without_end(int stream, char byte) {
  const std::string chunk(std::size_t{1} << 20, byte);
  while (kiv::write_all(stream, chunk)) {
  }
  return 1;
}

int endless_stdout(Run&) { return write_without_end(kiv::system::kStdout, 'o'); }

int endless_stderr(Run&) { return write_without_end(kiv::system::kStderr, 'e'); }

int killed(Run& run) {
  run.work();
  run.emit();
  faulty_kiv::end_killed();
}

int segfault(Run& run) {
  run.work();
  run.emit();
  faulty_kiv::end_by_crash();
}

int close_stdin_and_leave(Run&) {
  faulty_kiv::close_standard_input();
  return 0;
}

int flood(Run& run) {
  const std::string out = faulty_kiv::flood_text('o');
  const std::string err = faulty_kiv::flood_text('e');
  for (std::size_t at = 0; at < faulty_kiv::flood_bytes; at += faulty_kiv::flood_chunk_bytes) {
    kiv::write_all(kiv::system::kStdout,
                   std::string_view(out).substr(at, faulty_kiv::flood_chunk_bytes));
    kiv::write_all(kiv::system::kStderr,
                   std::string_view(err).substr(at, faulty_kiv::flood_chunk_bytes));
  }
  run.work();
  return finish(run);
}

int plant_outside_link(Run& run) {
  run.work();
  const std::string target = environment_value(faulty_kiv::target_variable);
  if (target.empty()) throw BadFault(std::string(faulty_kiv::target_variable) + " is not set");
  const fs::path link = run.home() / ("outside-" + std::to_string(faulty_kiv::process_id()));
  fs::create_directory_symlink(kiv::path_from_utf8(target), link);
  record_pid(faulty_kiv::process_id(), std::string(faulty_kiv::left_role) + kiv::utf8_of(link));
  return finish(run);
}

// Plants the outside link, then exits 3: a failed case whose home holds a link out of it.
int plant_outside_link_and_exit_three(Run& run) {
  plant_outside_link(run);
  return 3;
}

// Works from the root folder, as a tool that changes its working folder does: a relative home
// no longer leads to the case's home.
int change_working_folder(Run& run) {
  faulty_kiv::change_to_root_folder();
  run.work();
  return finish(run);
}

int leave_read_only_tree(Run& run) {
  run.work();
  const fs::path top = run.home() / ("locked-" + std::to_string(faulty_kiv::process_id()));
  fs::create_directories(top / "inner");
  for (const fs::path& file : {top / "note.txt", top / "inner" / "deep.txt"}) {
    kiv::write_file_atomic(file, "read only\n");
    fs::permissions(file, fs::perms(0444));
  }
  fs::permissions(top / "inner", fs::perms(0555));
  fs::permissions(top, fs::perms(0555));
  record_pid(faulty_kiv::process_id(), std::string(faulty_kiv::left_role) + kiv::utf8_of(top));
  return finish(run);
}

// Works, then leaves a chain of 3000 nested folders in the home: deeper than any path limit, and
// than a descriptor limit when each level holds one.
int leave_deep_chain(Run& run) {
  run.work();
  const fs::path top = run.home() / ("chain-" + std::to_string(faulty_kiv::process_id()));
  fs::create_directory(top);
  faulty_kiv::make_folder_chain(top, 3000);
  record_pid(faulty_kiv::process_id(), std::string(faulty_kiv::left_role) + kiv::utf8_of(top));
  return finish(run);
}

// Works, then leaves a chain of 15 folders of 200-letter names in the home: about 3,000
// characters, far past Windows' 260-character path limit, in few levels. (Wine makes each folder
// through a host path, which may not pass 4,096 bytes.)
int leave_long_chain(Run& run) {
  run.work();
  const fs::path top = run.home() / ("chain-" + std::to_string(faulty_kiv::process_id()));
  fs::create_directory(top);
  faulty_kiv::make_folder_chain(top, 15, 200);
  record_pid(faulty_kiv::process_id(), std::string(faulty_kiv::left_role) + kiv::utf8_of(top));
  return finish(run);
}

// Works as the reference tool does, then signals the process that started it: a tool whose helper
// commands signal their parent, as shells and job-control code may. The work comes first, so
// that what the home holds when a stopped or killed parent fails the case does not depend on how
// far the tool got before the suite ended it.
int work_and_signal_parent(Run& run, std::string_view signal) {
  run.work();
  faulty_kiv::signal_parent(signal);
  return finish(run);
}

// Leaves a helper in a session of its own that writes into the home a second later, works, and
// then kills the process that started it.
int kill_parent_after_leaving_a_helper(Run& run) {
  const fs::path folder = run.home() / ".zem" / "kivery" / "late-helper";
  record_pid(faulty_kiv::start_late_helper(folder, true), faulty_kiv::background_role);
  run.work();
  faulty_kiv::signal_parent("KILL");
  return finish(run);
}

// Leaves a helper in a session of its own whose main thread ended alone while another thread
// lives on, then answers as the reference tool.
int leave_a_lone_thread(Run& run) {
  record_pid(faulty_kiv::start_lone_thread(), faulty_kiv::background_role);
  run.work();
  return finish(run);
}

// Leaves a storm of processes in sessions of their own, then answers as the reference tool.
int leave_a_storm(Run& run) {
  faulty_kiv::start_storm(std::chrono::seconds(15));
  run.work();
  return finish(run);
}

// Leaves a helper in a session of its own, stops the process that started it and kills the suite
// that started that one, then hangs: what ends the run now is the stopped process's to do.
int stop_parent_and_kill_the_suite(Run& run) {
  const fs::path folder = run.home() / ".zem" / "kivery" / "late-helper";
  record_pid(faulty_kiv::start_late_helper(folder, true), faulty_kiv::background_role);
  record_pid(faulty_kiv::parent_process_id(), "parent");
  faulty_kiv::stop_parent_and_kill_its_parent();
  faulty_kiv::sleep_forever();
}

// Leaves relays of processes whose ids change all the time, then answers as the reference tool.
int leave_a_relay_storm(Run& run) {
  faulty_kiv::start_relay_storm(std::chrono::seconds(15), 32);
  run.work();
  return finish(run);
}

// Leaves a process its user cannot end, as `sudo` leaves one: a set-user-ID program that becomes
// the superuser for good and sleeps for a minute; then answers as the reference tool.
int leave_unkillable(Run& run) {
  const std::string program = environment_value(faulty_kiv::unkillable_variable);
  if (program.empty()) throw BadFault(std::string(faulty_kiv::unkillable_variable) + " is not set");
  record_pid(faulty_kiv::start_unkillable(kiv::path_from_utf8(program)),
             faulty_kiv::unkillable_role);
  run.work();
  return finish(run);
}

// Ends the suite with status 0 after its work, as a tool that knows the suite's process can.
int end_suite_with_status_0(Run& run) {
  run.work();
  faulty_kiv::end_parent_with_status_0();
  return finish(run);
}

// Holds the pipe names the suite would once have used for a while, then works.
int squat_pipe_names(Run& run) {
  faulty_kiv::hold_parent_pipe_names(1500);
  run.work();
  return finish(run);
}

// Lowers the descriptor limit of its parent and of its parent's other children, then answers as
// the reference tool.
int lower_watcher_limits(Run& run) {
  run.work();
  faulty_kiv::lower_limits_of_parent_and_its_siblings();
  return finish(run);
}

// The suite's process id, which the perch's info.json carries.
int suite_process_id(Run& run) {
  const std::string info = kiv::read_file(run.perch() / "info.json");
  const std::size_t at = info.find("\"pid\":");
  if (at == std::string::npos) throw BadFault("info.json holds no pid");
  return std::stoi(info.substr(at + 6));
}

// Lowers the suite's descriptor limit, then answers as the reference tool.
int lower_suite_limits(Run& run) {
  run.work();
  faulty_kiv::lower_descriptor_limit_of(suite_process_id(run));
  return finish(run);
}

// Answers as the reference tool, unless it could reach into the suite's process as its tracer
// could: it then says what it reached and exits with 3.
int reach_into_the_suite(Run& run) {
  run.work();
  if (const std::string reached = faulty_kiv::what_is_open_of(suite_process_id(run));
      !reached.empty()) {
    run.err += "reached the suite: " + reached + "\n";
    run.status = 3;
  }
  return finish(run);
}

// Stops the other children of its parent's parent, then answers as the reference tool.
int stop_sibling_watchers(Run& run) {
  run.work();
  faulty_kiv::stop_siblings_of_parent();
  return finish(run);
}

// Leaves a relay of processes, each starting the next and exiting, for 20 s, then works. The
// relay appends to "<pids file>.relay".
int leave_relay(Run& run) {
  faulty_kiv::start_relay(
      kiv::path_from_utf8(environment_value(faulty_kiv::pids_variable) + ".relay"), 20);
  run.work();
  return finish(run);
}

int send_ctrl_c(Run& run) {
  faulty_kiv::send_ctrl_c_to_console();
  run.work();
  return finish(run);
}

// --- hook-check ---

int keep_idle_ready(Run& run) {
  run.work();
  kiv::touch_file(kiv::idle_ready_path(run.perch()));
  return finish(run);
}

int idle_ready_folder(Run& run) {
  run.work();
  fs::create_directory(kiv::idle_ready_path(run.perch()));
  return finish(run);
}

int cache_into_perch(Run& run) {
  run.work();
  fs::rename(kiv::session_cache_path(run.zem_home()), run.perch() / ".session-cache");
  return finish(run);
}

int cache_without_agent(Run& run) {
  run.work();
  nlohmann::ordered_json cache = nlohmann::ordered_json::object();
  cache[run.session_id()] = nullptr;
  kiv::write_file_atomic(kiv::session_cache_path(run.zem_home()), cache.dump(2) + "\n");
  return finish(run);
}

int cache_not_utf8(Run& run) {
  run.work();
  const fs::path cache = kiv::session_cache_path(run.zem_home());
  kiv::write_file_atomic(cache, kiv::read_file(cache) + "\xFF");
  return finish(run);
}

int delete_marked_rows(Run& run) {
  run.work();
  exec_on_spool(run, "DELETE FROM messages WHERE delivered = 1");
  return finish(run);
}

int leave_rows_pending(Run& run) {
  run.work();
  exec_on_spool(run, "UPDATE messages SET delivered = 0 WHERE delivered = 1");
  return finish(run);
}

int add_pending_row(Run& run) {
  run.work();
  if (auto spool = existing_spool(run.perch())) {
    kiv::insert_message(spool->get(), "faulty-sender", "a message nobody sent", kiv::unix_now(), 0);
  }
  return finish(run);
}

int keep_has_messages(Run& run) {
  run.work();
  kiv::touch_file(kiv::has_messages_path(run.perch()));
  return finish(run);
}

int drop_kiv_messages(Run& run) {
  run.work();
  run.out = rewrite_context(run.out, [](std::string& context) {
    replace_all(context, "<kiv_messages>", "<messages>");
    replace_all(context, "</kiv_messages>", "</messages>");
  });
  return finish(run);
}

int change_body_case(Run& run) {
  run.work();
  run.out = rewrite_context(run.out, swap_body_case);
  return finish(run);
}

// Appends "ab" and a line feed in UTF-16LE, as a tool writing UTF-16 does: a NUL after every
// ASCII character.
int print_utf16(Run& run) {
  run.work();
  run.out += std::string{'a', '\0', 'b', '\0', '\n', '\0'};
  return finish(run);
}

int print_nothing(Run& run) {
  run.work();
  run.out.clear();
  return finish(run);
}

int spool_not_database(Run& run) {
  run.work();
  const fs::path spool = kiv::spool_path(run.perch());
  if (fs::exists(spool)) {
    std::string text;
    while (text.size() < 4096) text += "this spool is not a database\n";
    kiv::write_file_atomic(spool, text);
  }
  return finish(run);
}

int spool_without_table(Run& run) {
  run.work();
  exec_on_spool(run, "DROP TABLE messages");
  return finish(run);
}

// What a tool may put in the place of a file the suite reads after it.
enum class InPlace { fifo, device_link, outside_link, huge };

std::string outside_target() {
  const std::string target = environment_value(faulty_kiv::target_variable);
  if (target.empty()) throw BadFault(std::string(faulty_kiv::target_variable) + " is not set");
  return target;
}

// Puts `what` in the place of `file`, when the run left one there.
void replace_file(const fs::path& file, InPlace what) {
  if (!fs::exists(fs::symlink_status(file))) return;
  if (what == InPlace::huge) {
    fs::resize_file(file, std::uintmax_t{8} << 30);  // 8 GiB, sparse
    return;
  }
  fs::remove(file);
  switch (what) {
    case InPlace::fifo:
      faulty_kiv::make_fifo(file);
      break;
    case InPlace::device_link:
      fs::create_symlink("/dev/zero", file);
      break;
    case InPlace::outside_link:
      fs::create_symlink(kiv::path_from_utf8(outside_target()) / "keep.txt", file);
      break;
    case InPlace::huge:
      break;
  }
}

int replace_session_cache(Run& run, InPlace what) {
  run.work();
  replace_file(kiv::session_cache_path(run.zem_home()), what);
  return finish(run);
}

int replace_spool(Run& run, InPlace what) {
  run.work();
  replace_file(kiv::spool_path(run.perch()), what);
  return finish(run);
}

// Moves the folder `folder` aside, within the home, and puts a link to `target`, outside the home,
// in its place.
void link_folder_out(const fs::path& folder, const fs::path& target) {
  fs::rename(folder, fs::path(folder).concat("-moved"));
  fs::create_directory_symlink(target, folder);
}

int link_zem_out(Run& run) {
  run.work();
  link_folder_out(run.zem_home(), kiv::path_from_utf8(outside_target()));
  return finish(run);
}

int link_kivery_out(Run& run) {
  run.work();
  link_folder_out(kiv::kivery_dir(run.zem_home()),
                  kiv::path_from_utf8(outside_target()) / "kivery");
  return finish(run);
}

int link_perch_out(Run& run) {
  run.work();
  link_folder_out(run.perch(), kiv::path_from_utf8(outside_target()) / "nested");
  return finish(run);
}

// Leaves, in the place of the spool, a database whose `messages` is a view over a query without
// end.
int spool_endless_view(Run& run) {
  run.work();
  const fs::path spool = kiv::spool_path(run.perch());
  if (!fs::exists(spool)) return finish(run);
  kiv::write_file_atomic(spool, "");
  const kiv::Database database = kiv::open_spool(spool, kiv::SpoolOpen::kExisting);
  kiv::exec(database.get(),
            "CREATE VIEW messages AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
            "FROM n) SELECT 1 AS delivered FROM n");
  return finish(run);
}

// Adds triggers to the spool whose bodies hold some 6 MiB of SQL text, which SQLite would parse
// into some 60 times as much memory before it ran a statement. They are written into the schema
// table as rows, unparsed, so that the tool itself never parses them.
int spool_heavy_triggers(Run& run) {
  run.work();
  const fs::path spool = kiv::spool_path(run.perch());
  if (!fs::exists(spool)) return finish(run);
  const kiv::Database database = kiv::open_spool(spool, kiv::SpoolOpen::kExisting);
  std::string columns = "1";
  for (int i = 0; i < 99; ++i) columns += ",1";
  std::string body;
  for (int i = 0; i < 100; ++i) body += "SELECT " + columns + ";";
  kiv::exec(database.get(), "PRAGMA writable_schema = ON; BEGIN");
  for (int trigger = 0; trigger < 300; ++trigger) {
    const std::string name = "heavy" + std::to_string(trigger);
    kiv::exec(database.get(), "INSERT INTO sqlite_schema VALUES ('trigger', '" + name +
                                  "', 'messages', 0, 'CREATE TRIGGER " + name +
                                  " AFTER INSERT ON messages BEGIN " + body + " END')");
  }
  kiv::exec(database.get(), "COMMIT");
  return finish(run);
}

// --- hook-idle ---

int move_out_of_inbox(Run& run) {
  run.work();
  const fs::path perch = run.perch();
  for (const auto& message : inbox_messages(perch)) fs::rename(message, perch / message.filename());
  return finish(run);
}

int duplicate_in_inbox(Run& run) {
  run.work();
  for (const auto& message : inbox_messages(run.perch())) {
    fs::copy_file(message, message.parent_path() /
                               kiv::path_from_utf8(kiv::utf8_of(message.stem()) + "-copy.msg"));
  }
  return finish(run);
}

// Through a name of another kind: a file system that ignores case (Windows) may take a rename
// that only changes case as renaming a file to itself, and change nothing.
int rename_to_upper_case(Run& run) {
  run.work();
  for (const auto& message : inbox_messages(run.perch())) {
    const fs::path between = fs::path(message).replace_extension(".renaming");
    fs::rename(message, between);
    fs::rename(between, fs::path(message).replace_extension(".MSG"));
  }
  return finish(run);
}

int print_drained_again(Run& run) {
  run.work();
  if (auto spool = existing_spool(run.perch())) {
    const auto rows =
        kiv::prepare(spool->get(), "SELECT from_id, body FROM messages WHERE delivered = 1");
    std::vector<kiv::Message> messages;
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
      const auto text = [&](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), column)));
      };
      messages.push_back({text(0), text(1)});
    }
    if (!messages.empty()) run.out += kiv::render_hook_output(messages);
  }
  return finish(run);
}

int unset_idle_ready(Run& run) {
  run.work();
  fs::remove(kiv::idle_ready_path(run.perch()));
  return finish(run);
}

// --- deliver ---

int fail_with_invalid_utf8(Run& run) {
  run.input();
  run.err = "kiv deliver: cannot store the message: \xC3(\xFF\n";
  run.emit();
  return kiv::kExitFailure;
}

int fail_with_nul(Run& run) {
  run.input();
  run.err = std::string("kiv deliver: cannot store the message") + '\0' + ": disk full\n";
  run.emit();
  return kiv::kExitFailure;
}

int fail_silently(Run& run) {
  run.input();
  return kiv::kExitFailure;
}

int unset_has_messages(Run& run) {
  run.work();
  fs::remove(kiv::has_messages_path(run.perch()));
  return finish(run);
}

struct Fault {
  std::string_view name;
  std::string_view fits;  // the one subcommand it is for; empty: any
  int (*body)(Run&);
};

constexpr Fault faults[] = {
    {"exit3", "", exit_three},
    {"extra-newline", "", extra_line_feed},
    {"hang", "", hang},
    {"slow", "", slow},
    {"background", "", background_holds_stdout},
    {"late-helper", "", late_helper},
    {"late-helper-setsid", "", late_helper_in_own_session},
    {"endless-stdout", "", endless_stdout},
    {"endless-stderr", "", endless_stderr},
    {"sigkill", "", killed},
    {"sigsegv", "", segfault},
    {"close-stdin", "", close_stdin_and_leave},
    {"flood", "", flood},
    {"symlink", "", plant_outside_link},
    {"symlink-exit3", "", plant_outside_link_and_exit_three},
    {"chdir", "", change_working_folder},
    {"read-only-tree", "", leave_read_only_tree},
    {"deep-chain", "", leave_deep_chain},
    {"long-chain", "", leave_long_chain},
    {"signal-parent-usr1", "", [](Run& run) { return work_and_signal_parent(run, "USR1"); }},
    {"signal-parent-usr2", "", [](Run& run) { return work_and_signal_parent(run, "USR2"); }},
    {"signal-parent-term", "", [](Run& run) { return work_and_signal_parent(run, "TERM"); }},
    {"signal-parent-hup", "", [](Run& run) { return work_and_signal_parent(run, "HUP"); }},
    {"signal-parent-int", "", [](Run& run) { return work_and_signal_parent(run, "INT"); }},
    {"signal-parent-alrm", "", [](Run& run) { return work_and_signal_parent(run, "ALRM"); }},
    {"signal-parent-stop", "", [](Run& run) { return work_and_signal_parent(run, "STOP"); }},
    {"kill-parent-after-setsid-helper", "", kill_parent_after_leaving_a_helper},
    {"stop-parent-kill-suite", "", stop_parent_and_kill_the_suite},
    {"storm", "", leave_a_storm},
    {"lone-thread", "", leave_a_lone_thread},
    {"relay-storm", "", leave_a_relay_storm},
    {"unkillable", "", leave_unkillable},
    {"lower-watcher-limits", "", lower_watcher_limits},
    {"lower-suite-limits", "", lower_suite_limits},
    {"reach-into-the-suite", "", reach_into_the_suite},
    {"stop-sibling-watchers", "", stop_sibling_watchers},
    {"end-suite-0", "", end_suite_with_status_0},
    {"squat-pipes", "", squat_pipe_names},
    {"relay", "", leave_relay},
    {"ctrl-c", "", send_ctrl_c},
    {"idle-ready-kept", "hook-check", keep_idle_ready},
    {"idle-ready-folder", "hook-check", idle_ready_folder},
    {"cache-in-perch", "hook-check", cache_into_perch},
    {"cache-session-only", "hook-check", cache_without_agent},
    {"cache-not-utf8", "hook-check", cache_not_utf8},
    {"row-deleted", "hook-check", delete_marked_rows},
    {"row-pending", "hook-check", leave_rows_pending},
    {"row-added", "hook-check", add_pending_row},
    {"has-messages-kept", "hook-check", keep_has_messages},
    {"no-kiv-messages", "hook-check", drop_kiv_messages},
    {"body-case", "hook-check", change_body_case},
    {"no-output", "hook-check", print_nothing},
    {"utf16-output", "hook-check", print_utf16},
    {"spool-not-db", "hook-check", spool_not_database},
    {"spool-no-table", "hook-check", spool_without_table},
    {"cache-fifo", "hook-check",
     [](Run& run) { return replace_session_cache(run, InPlace::fifo); }},
    {"cache-device-link", "hook-check",
     [](Run& run) { return replace_session_cache(run, InPlace::device_link); }},
    {"cache-outside-link", "hook-check",
     [](Run& run) { return replace_session_cache(run, InPlace::outside_link); }},
    {"cache-huge", "hook-check",
     [](Run& run) { return replace_session_cache(run, InPlace::huge); }},
    {"spool-fifo", "hook-check", [](Run& run) { return replace_spool(run, InPlace::fifo); }},
    {"spool-device-link", "hook-check",
     [](Run& run) { return replace_spool(run, InPlace::device_link); }},
    {"spool-outside-link", "hook-check",
     [](Run& run) { return replace_spool(run, InPlace::outside_link); }},
    {"spool-huge", "hook-check", [](Run& run) { return replace_spool(run, InPlace::huge); }},
    {"spool-endless-view", "hook-check", spool_endless_view},
    {"spool-heavy-triggers", "hook-check", spool_heavy_triggers},
    {"zem-link-out", "hook-check", link_zem_out},
    {"kivery-link-out", "hook-check", link_kivery_out},
    {"perch-link-out", "hook-check", link_perch_out},
    {"inbox-moved", "hook-idle", move_out_of_inbox},
    {"inbox-duplicated", "hook-idle", duplicate_in_inbox},
    {"inbox-renamed", "hook-idle", rename_to_upper_case},
    {"drained-printed", "hook-idle", print_drained_again},
    {"idle-ready-unset", "hook-idle", unset_idle_ready},
    {"fail-invalid-utf8", "deliver", fail_with_invalid_utf8},
    {"fail-nul", "deliver", fail_with_nul},
    {"fail-silent", "deliver", fail_silently},
    {"has-messages-unset", "deliver", unset_has_messages},
};

// The fault KIV_FAULT switches on for a run of `subcommand`, if any: the first of its
// comma-separated requests that names that subcommand (or "*").
const Fault* fault_for(std::string_view subcommand) {
  const std::string requests = environment_value(faulty_kiv::fault_variable);
  const Fault* chosen = nullptr;
  for (std::string_view rest = requests; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view request = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t colon = request.find(':');
    if (colon == std::string_view::npos) {
      throw BadFault("KIV_FAULT '" + std::string(request) + "' is not <subcommand>:<fault>");
    }
    const std::string_view target = request.substr(0, colon);
    const std::string_view name = request.substr(colon + 1);
    const auto fault = std::find_if(std::begin(faults), std::end(faults),
                                    [&](const Fault& candidate) { return candidate.name == name; });
    if (fault == std::end(faults)) throw BadFault("unknown fault '" + std::string(name) + "'");
    if (!fault->fits.empty() && fault->fits != target) {
      throw BadFault("fault '" + std::string(name) + "' is for " + std::string(fault->fits));
    }
    if (chosen == nullptr && (target == "*" || target == subcommand)) chosen = fault;
  }
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  // As the reference tool does: a closed reader shows up as a failed write, and the standard
  // streams carry bytes unchanged.
  kiv::system::prepare_process();
  std::vector<std::string> args = kiv::system::arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  if (args.size() == 1 && args[0] == faulty_kiv::background_argument) faulty_kiv::run_background();
  if (args.size() == 2 && args[0] == faulty_kiv::late_helper_argument) {
    faulty_kiv::run_late_helper(kiv::path_from_utf8(args[1]));
  }
  if (args.size() == 3 && args[0] == faulty_kiv::relay_argument) {
    faulty_kiv::run_relay(kiv::path_from_utf8(args[1]), std::stoull(args[2]));
  }
  const std::string subcommand = args.empty() ? std::string("-") : args[0];
  try {
    const Fault* fault = fault_for(subcommand);
    record_pid(faulty_kiv::process_id(), subcommand + " " + std::string(fault ? fault->name : "-"));
    if (fault == nullptr) return kiv::run_kiv(argc, argv);
    Run run(std::move(args));
    return fault->body(run);
  } catch (const std::exception& e) {
    kiv::write_all(kiv::system::kStderr, "faulty_kiv: " + subcommand + ": " + e.what() + "\n");
    return status_bad_fault;
  }
}
