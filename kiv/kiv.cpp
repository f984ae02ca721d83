/*
 * Implements the three commands and the dispatch that picks one. Both hooks turn a session id into
 * a perch; hook-check then drains that perch, while hook-idle only sets a flag file in it. A drain
 * has a fixed order: read the rows under a transaction, read the inbox, write the output, and only
 * then mark, commit and delete, so a failed write leaves the messages pending. deliver is the
 * other side: it inserts the row and raises the flag that a drain clears.
 */
#include "kiv/kiv.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "kiv/system.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The line is put together first and handed over in one call, as in "kiv deliver: <what>". An
// unset sink drops it, since calling an empty std::function would throw.
void report(const Streams& io, std::string_view command, std::string_view what) {
  if (!io.err) return;
  std::string line = "kiv ";
  line += command;
  line += ": ";
  line += what;
  line += '\n';
  io.err(line);
}

// The returned function refers to io and to the text behind command, so it must not outlive
// either. The callers here use it only within their own call.
Warn warn_for(const Streams& io, std::string_view command) {
  return [&io, command](std::string_view what) { report(io, command, what); };
}

// Removing a file that is not there sets no error, so clearing a flag that was never raised stays
// silent.
void remove_file(const fs::path& path, const Warn& warn) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) warn("cannot remove " + utf8_of(path) + ": " + ec.message());
}

// Reads the payload and resolves the perch of its session; reports why when there is none.
std::optional<Perch> perch_for_hook(const Env& env, const Streams& io, std::string_view command) {
  std::string payload;
  try {
    if (io.read_input) payload = io.read_input();
  } catch (const std::exception& e) {
    // The lookup goes on with an empty payload, because KIV_SESSION_ID may still name the session.
    report(io, command, std::string("cannot read the hook payload: ") + e.what());
  }
  const auto session_id = session_id_from(payload, env);
  if (!session_id) {
    report(io, command, "no session id in the payload or KIV_SESSION_ID; nothing to do");
    return std::nullopt;
  }
  const auto home = zem_home(env);
  if (!home) {
    report(io, command, "none of ZEM_HOME, HOME, USERPROFILE is set; nothing to do");
    return std::nullopt;
  }
  auto perch = resolve_perch(*home, *session_id, warn_for(io, command));
  if (!perch) report(io, command, "no agent for session '" + *session_id + "'; nothing to do");
  return perch;
}

// What one hook-check takes out of a perch. The spool stays locked while this lives.
struct Drain {
  Database spool;  // declared before tx so that the transaction ends first
  // Stays empty when there is no spool file or it could not be used; finish_drain then leaves the
  // spool alone.
  std::optional<Transaction> tx;
  std::vector<SpoolRow> rows;
  std::vector<InboxFile> inbox;
};

void open_spool_drain(const fs::path& perch, Drain& drain, const Warn& warn) {
  const auto path = spool_path(perch);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  try {
    drain.spool = open_spool(path, SpoolOpen::kExisting);
    // Begun before the rows are read, so two drains of the same perch cannot both pick up the same
    // pending rows.
    drain.tx.emplace(drain.spool.get());
    if (has_messages_table(drain.spool.get())) {
      drain.rows = pending_rows(drain.spool.get(), unix_now());
    }
  } catch (const SpoolError& e) {
    warn(e.what());
    // Puts drain back to its state without a spool, so the inbox messages can still be shown. The
    // transaction has to end before its connection is closed.
    drain.rows.clear();
    drain.tx.reset();
    drain.spool.reset();
  }
}

// Spool rows come first and inbox files after them, whatever their ages; the two sources are not
// merged by time.
std::vector<Message> messages_of(const Drain& drain) {
  std::vector<Message> messages;
  messages.reserve(drain.rows.size() + drain.inbox.size());
  for (const auto& row : drain.rows) messages.push_back({row.from_id, row.body});
  for (const auto& file : drain.inbox) messages.push_back(file.message);
  return messages;
}

// After the messages were shown: marks the rows, clears the flag while the spool is still
// locked (a deliver waiting on the lock then sets it again afterwards), commits, and removes
// the shown inbox files.
void finish_drain(const fs::path& perch, Drain& drain, const Warn& warn) {
  try {
    std::vector<std::int64_t> ids;
    for (const auto& row : drain.rows) ids.push_back(row.id);
    if (drain.tx) mark_delivered(drain.spool.get(), ids);
    // Done without a transaction too, so a leftover flag also goes when the perch has no spool. If
    // marking the rows threw, this is skipped and the flag stays.
    remove_file(has_messages_path(perch), warn);
    if (drain.tx) drain.tx->commit();
  } catch (const SpoolError& e) {
    warn(std::string(e.what()) + "; those messages may be shown again");
  }
  // Outside the try block, so spool trouble does not keep inbox files that were already shown from
  // being removed.
  for (const auto& file : drain.inbox) remove_file(file.path, warn);
}

}  // namespace

std::string usage_text() {
  return "usage: kiv <command> [args]\n"
         "commands:\n"
         "  hook-check               show the pending messages of this session's agent\n"
         "  hook-idle                mark this session's agent as idle\n"
         "  deliver <agent> <from>   queue the message read from standard input for <agent>\n";
}

void check_perch(const fs::path& perch, const Writer& out, const Warn& warn) {
  // Comes first and does not depend on the rest: the idle flag goes even when nothing is pending
  // or the output fails.
  remove_file(idle_ready_path(perch), warn);

  Drain drain;
  open_spool_drain(perch, drain, warn);
  drain.inbox = read_inbox(inbox_dir(perch), warn);

  const auto messages = messages_of(drain);
  // With nothing pending, out is not called, but finish_drain still runs and clears a stale flag.
  // When out fails, the return skips finish_drain, so no row is marked and no inbox file is
  // removed.
  if (!messages.empty() && !out(render_hook_output(messages))) {
    warn("cannot write to standard output; the messages stay pending");
    return;
  }
  finish_drain(perch, drain, warn);
}

int hook_check(const Env& env, const Streams& io) {
  constexpr std::string_view kCommand = "hook-check";
  try {
    const auto perch = perch_for_hook(env, io, kCommand);
    if (perch) check_perch(perch->dir, io.out, warn_for(io, kCommand));
  } catch (const std::exception& e) {
    // Failures end here as diagnostics, since the hook reports success to its host whatever
    // happened.
    report(io, kCommand, e.what());
  } catch (...) {
    report(io, kCommand, "unexpected failure");
  }
  return kExitOk;
}

int hook_idle(const Env& env, const Streams& io) {
  constexpr std::string_view kCommand = "hook-idle";
  try {
    const auto perch = perch_for_hook(env, io, kCommand);
    if (perch) touch_file(idle_ready_path(perch->dir));
  } catch (const std::exception& e) {
    report(io, kCommand, e.what());
  } catch (...) {
    report(io, kCommand, "unexpected failure");
  }
  return kExitOk;
}

int deliver(std::string_view agent, std::string_view sender, const Env& env, const Streams& io) {
  constexpr std::string_view kCommand = "deliver";
  // Both ids are checked before the agent id becomes part of a path.
  for (const auto& [role, id] : {std::pair{"agent", agent}, std::pair{"sender", sender}}) {
    if (!is_valid_id(id)) {
      report(io, kCommand,
             std::string("invalid ") + role + " id '" + std::string(id) +
                 "': an id is a plain name, not empty, '.', '..', nor holding '/', '\\' or NUL");
      return kExitUsage;
    }
  }
  const auto home = zem_home(env);
  if (!home) {
    report(io, kCommand, "none of ZEM_HOME, HOME, USERPROFILE is set");
    return kExitFailure;
  }
  const auto perch = perch_dir(*home, agent);
  std::error_code ec;
  // A perch is not created on delivery, so a mistyped agent name is refused instead of gathering
  // messages nobody reads. A failed check counts as a missing folder.
  if (!fs::is_directory(perch, ec)) {
    report(
        io, kCommand,
        "no agent '" + std::string(agent) + "': its perch " + utf8_of(perch) + " does not exist");
    return kExitUsage;
  }
  try {
    const std::string body = io.read_input ? io.read_input() : std::string();
    const auto spool = open_spool(spool_path(perch), SpoolOpen::kCreate);
    // The row is stored before the flag is raised, so whoever sees the flag can already find the
    // message.
    insert_message(spool.get(), sender, body, unix_now(), 0);
    touch_file(has_messages_path(perch));
  } catch (const std::exception& e) {
    report(io, kCommand, e.what());
    return kExitFailure;
  }
  return kExitOk;
}

int run_kiv(std::span<const std::string> args, const Env& env, const Streams& io) {
  const auto fail_usage = [&io](const std::string& problem) {
    if (io.err) io.err("kiv: " + problem + "\n" + usage_text());
    return kExitUsage;
  };
  if (args.empty()) return fail_usage("missing command");
  const std::string& command = args[0];
  // Hooks ignore extra arguments: a host adding some must not break them.
  if (command == "hook-check") return hook_check(env, io);
  if (command == "hook-idle") return hook_idle(env, io);
  if (command == "deliver") {
    // The count includes the command itself: "deliver", the agent and the sender make 3.
    if (args.size() != 3) return fail_usage("deliver takes exactly <agent> and <from>");
    return deliver(args[1], args[2], env, io);
  }
  return fail_usage("unknown command '" + command + "'");
}

int run_kiv(int argc, char** argv) {
  system::prepare_process();
  try {
    std::vector<std::string> args = system::arguments(argc, argv);
    // Drops the program name. The check is needed because erasing begin() of an empty vector is
    // undefined.
    if (!args.empty()) args.erase(args.begin());
    return run_kiv(args, env_from_process(), process_streams());
  } catch (const std::exception& e) {
    // Writes straight to the descriptor, as the exception may come from before the streams were
    // built.
    write_all(system::kStderr, std::string("kiv: ") + e.what() + "\n");
    return kExitFailure;
  }
}

}  // namespace kiv
