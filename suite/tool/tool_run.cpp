#include "tool_run.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "case_notes.hpp"
#include "check.hpp"
#include "interrupts.hpp"
#include "text.hpp"
#include "tool/contract.hpp"
#include "tool/payload.hpp"
#include "tool/process.hpp"
#include "tool/start_hint.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

// A planned call and the fixed messages of its failures.
struct ToolCall {
  PlannedCall planned;
  std::string_view start_message;
  std::string_view wait_message;
};

// What ended the suite's runs: the interrupt the runner took, or, for a program that ended them
// itself, that program.
std::string interrupt_name() {
  const std::string_view name = interrupted_by();
  return name.empty() ? "the program running the suite" : std::string(name);
}

// How one end of a run shows in the case's report: the ending its line among the case's tool runs
// gives, and, for an end that fails the case, the kind of failure and its message. The one place
// where the ends of runs become text.
struct EndShown {
  std::string ending;
  FailureKind kind = FailureKind::tool_run;
  std::string message;
};

EndShown shown(const ToolCall& call, RunEnd end, int exit_code, std::string_view what) {
  const std::string& subcommand = call.planned.subcommand;
  switch (end) {
    case RunEnd::exited:
    case RunEnd::signalled:
      return {"exit " + std::to_string(exit_code), FailureKind::outlived, {}};
    case RunEnd::not_started:
      return {"could not start", FailureKind::tool_start,
              std::string(call.start_message) + ": " + std::string(what) +
                  start_failure_hint(utf8_path(tool_path))};
    case RunEnd::time_limit:
      return {
          "stopped at the time limit", FailureKind::time_limit,
          subcommand + " did not finish within " + std::to_string(run_time_limit.count()) + " s"};
    case RunEnd::stdout_limit:
    case RunEnd::stderr_limit: {
      const bool out = end == RunEnd::stdout_limit;
      return {std::string("stopped at the output limit of ") + (out ? "stdout" : "stderr"),
              FailureKind::output_limit,
              subcommand + " wrote more than " + std::to_string(run_output_limit_mib) + " MiB to " +
                  (out ? "standard output" : "standard error")};
    }
    case RunEnd::interrupted:
      return {"ended by the interrupt", FailureKind::interrupted,
              "interrupted by " + interrupt_name() + ": " + subcommand +
                  " was ended before it finished"};
    case RunEnd::input_failed:
      return {"could not be given its input", FailureKind::tool_run, std::string(what)};
    case RunEnd::output_failed:
      return {"could not be read", FailureKind::tool_run, std::string(what)};
    case RunEnd::wait_failed:
      return {"could not be waited on", FailureKind::tool_run,
              std::string(call.wait_message) + ": " + std::string(what)};
  }
  return {"failed", FailureKind::tool_run, std::string(what)};
}

// Adds what outlived the run, when anything did, to how it shows: its line says so after its
// ending, and its message after the end's own (a run that exited has none, and fails for this
// alone).
EndShown with_survivors(EndShown end, const Aftermath& aftermath) {
  if (aftermath.outlived.empty()) return end;
  end.ending += ", left processes that may outlive it";
  end.message += end.message.empty() ? aftermath.outlived : "; " + aftermath.outlived;
  return end;
}

// The end of a failed run's standard error, decoded, for the excerpt in the report. The failure
// ends the case before any check could want the whole text, and a run stopped by the output
// limit may have written up to the limit: decoding all of it would only cost memory. Decoding
// is local, so the excerpt's worth at the end of the decoded tail is that of the decoded whole;
// the few bytes more keep a sequence cut at the tail's start out of it, and still show that the
// text was cut.
std::string decoded_stderr_tail(std::string_view bytes) {
  constexpr std::size_t margin = 16;
  if (bytes.size() > stderr_excerpt_limit + margin) {
    bytes.remove_prefix(bytes.size() - stderr_excerpt_limit - margin);
  }
  return decode_utf8_lossy(bytes);
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// The run of `call` against `home`, without its limits.
ProcessSpec tool_request(const std::filesystem::path& home, const PlannedCall& call) {
  ProcessSpec request;
  request.program = utf8_path(tool_path);
  request.arguments.push_back(call.subcommand);
  request.arguments.insert(request.arguments.end(), call.arguments.begin(), call.arguments.end());
  request.environment = {{"HOME", path_utf8(home)},
                         {"USERPROFILE", path_utf8(home)},
                         {"ZEM_HOME", path_utf8(home / ".zem")}};
  if (call.session_id) request.environment.emplace_back("KIV_SESSION_ID", *call.session_id);
  request.input = call.input;
  return request;
}

// What a kept home's report needs to make the call again by hand. The tool starts in the suite's
// working folder, which no case changes.
ToolCallRecord call_record(const ProcessSpec& request) {
  std::error_code error;
  const std::filesystem::path working_folder = std::filesystem::current_path(error);
  return {std::string(tool_path), request.arguments, request.environment, request.input,
          error ? std::string() : path_utf8(working_folder)};
}

HookRun run_tool(const std::filesystem::path& home, const ToolCall& call) {
  ProcessSpec request = tool_request(home, call.planned);
  if (keeps_failed_homes()) {
    // The home as the tool first meets it, to be put back by hand should the case fail.
    keep_home_start(home);
    note_tool_call(call_record(request));
  }
  request.time_limit = run_time_limit;
  request.output_limit = std::size_t{run_output_limit_mib} << 20;

  ProcessResult result;
  const auto start = std::chrono::steady_clock::now();
  try {
    result = run_process(request);
  } catch (const ProcessError& error) {
    const EndShown end =
        with_survivors(shown(call, error.end(), 0, error.what()), error.aftermath());
    note_tool_run({.subcommand = call.planned.subcommand,
                   .ending = end.ending,
                   .took = since(start),
                   .started = error.end() != RunEnd::not_started,
                   .stdout_size = std::nullopt,
                   .stdout_head = {},
                   .stderr_size = error.stderr_bytes().size()});
    // A run that never started leaves no stderr; one that failed later leaves what it wrote.
    note_tool_stderr(call.planned.subcommand, decoded_stderr_tail(error.stderr_bytes()));
    // A run that failed for want of descriptors, say, fails for the change that caused it.
    require_own_limits();
    fail_case(end.message, end.kind);
  }
  const EndShown end =
      with_survivors(shown(call, result.end, result.exit_code, {}), result.aftermath);
  note_tool_run({.subcommand = call.planned.subcommand,
                 .ending = end.ending,
                 .took = since(start),
                 .stdout_size = result.stdout_bytes.size(),
                 .stdout_head = std::string(utf8_head(result.stdout_bytes, run_stdout_head_bytes)),
                 .stderr_size = result.stderr_bytes.size()});
  HookRun run{decode_utf8_lossy(result.stdout_bytes), decode_utf8_lossy(result.stderr_bytes),
              result.exit_code};
  note_tool_stderr(call.planned.subcommand, run.stderr_text);
  require_own_limits();
  if (!result.aftermath.outlived.empty()) fail_case(end.message, end.kind);
  return run;
}

}  // namespace

PlannedCall hook_check_call(std::string_view session_id) {
  return {"hook-check", {}, hook_check_payload(session_id), std::string(session_id)};
}

PlannedCall hook_idle_call(std::string_view session_id) {
  return {"hook-idle", {}, hook_idle_payload(session_id), std::string(session_id)};
}

PlannedCall deliver_call(std::string_view agent_id, std::string_view sender_id,
                         std::string_view body) {
  return {"deliver", {std::string(agent_id), std::string(sender_id)}, std::string(body), {}};
}

void plan_tool_calls(const std::filesystem::path& home, const std::vector<PlannedCall>& calls) {
  if (!keeps_failed_homes()) return;
  std::vector<ToolCallRecord> records;
  records.reserve(calls.size());
  for (const PlannedCall& call : calls) records.push_back(call_record(tool_request(home, call)));
  note_planned_tool_calls(std::move(records));
}

HookRun run_hook_check(const std::filesystem::path& home, std::string_view session_id) {
  return run_tool(home, {hook_check_call(session_id), "failed to spawn hook-check",
                         "failed to wait on hook-check"});
}

HookRun run_hook_idle(const std::filesystem::path& home, std::string_view session_id) {
  return run_tool(home, {hook_idle_call(session_id), "failed to spawn hook-idle",
                         "failed to wait on hook-idle"});
}

HookRun run_deliver(const std::filesystem::path& home, std::string_view agent_id,
                    std::string_view sender_id, std::string_view body) {
  return run_tool(home,
                  {deliver_call(agent_id, sender_id, body), "deliver failed", "deliver failed"});
}

}  // namespace hook_chain
