// What the one run loop (process.cpp: the deadline, the output limits, feeding the input, draining
// the output, the interrupt, how long the output stayed open) asks of the platform's part of a
// run: start the tool with its three standard streams as pipes, move bytes on them, say when the
// tool has exited, and end the run with everything it started. Each platform implements it in its
// own files (POSIX: process_posix.cpp; Windows: process_windows.cpp). Internal to suite/tool.
//
// The loop, on the calling thread:
//   ToolRun tool(request, deadline);            // throws not_started, time_limit, interrupted
//   while the input is open or a stream is open or the exit is not known:
//     check the deadline and the interrupt      // on every pass, whatever the wait returned
//     Ready ready = tool.wait(deadline);
//     ready.input     -> tool.write_input(rest), then tool.end_input() once all is taken
//     ready.output[s] -> tool.read(s): a chunk, checked against the output limit, or the end
//     ready.exited    -> tool.exit_code(); the input ends; tool.output_holders() if a stream is
//                        still open
//   tool.end()                                  // also on every error, before the pipes go
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace hook_chain::run_platform {

using Clock = std::chrono::steady_clock;
// When a run's time is up; nothing: it has no time limit.
using Deadline = std::optional<Clock::time_point>;

inline bool passed(Deadline deadline) { return deadline && Clock::now() >= *deadline; }

// Milliseconds from now until `deadline`, rounded up, and at most `most`: the timeout of one wait.
inline std::int64_t milliseconds_until(Deadline deadline, std::chrono::milliseconds most) {
  if (!deadline) return most.count();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::clamp<std::int64_t>(left.count(), 0, most.count());
}

// The text of the input error when a write completes having moved nothing.
inline constexpr std::string_view no_bytes_accepted = "write accepted no bytes";

// Whether interrupt_runs was called (process.cpp). Every wait of a run wakes when it is.
bool runs_interrupted() noexcept;
// Throws ProcessError(RunEnd::interrupted) once interrupt_runs was called (process.cpp).
void throw_if_interrupted();
// Throws ProcessError(RunEnd::time_limit, "time limit reached") (process.cpp).
[[noreturn]] void throw_time_limit();

// Wakes every wait of every run at once, for good (the platform's part; interrupt_runs calls it
// after raising its mark). A wake without the mark, which only a fault inside the suite could
// cause, is taken back by the first wait that sees it and changes nothing: no wait then returns
// early again and again, and no deadline is missed. Any thread; never fails.
void wake_waits() noexcept;

enum class Stream : std::size_t { output = 0, errors = 1 };

// What one wait found; several may be ready at once, or none (the wait's own timeout, a stray
// wake).
struct Ready {
  bool input = false;            // the input can take more bytes now (asked only while open)
  std::array<bool, 2> output{};  // by Stream: a chunk or the stream's end can be read now
  bool exited = false;           // the tool's exit became known in this wait
};

// One run of the tool: its processes, and the suite's ends of the tool's three pipes. Not thread
// safe; one thread drives it from start to end.
class ToolRun {
 public:
  // Starts `request`'s program with its arguments, the inherited environment with `request`'s
  // variables set on top, the suite's working folder and the three pipes as its standard streams;
  // on POSIX systems in a session of its own. Waits for the start at most until `deadline`.
  // Throws ProcessError: RunEnd::not_started ("<program>: <error>"), RunEnd::time_limit or
  // RunEnd::interrupted; whatever it started by then it has ended, and the error's aftermath says
  // what it could not end.
  ToolRun(const ProcessSpec& request, Deadline deadline);
  // Ends the run, as end() does, unless end() was called.
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  // Waits until one of these is ready, or `deadline` passes, or the runs are interrupted: the
  // input can take bytes (while the input is open), a stream that is still open can be read, the
  // tool's exit becomes known. Returns early now and then on its own (to look after the run, a
  // watcher that was stopped say), so the caller checks its deadline on every return. Throws
  // ProcessError: RunEnd::wait_failed when the run cannot be followed any more (its watcher was
  // lost, "the run's watching process was stopped by signal 19"), RunEnd::output_failed when a
  // wait on the pipes fails.
  Ready wait(Deadline deadline);

  // Takes what the input pipe takes now of `bytes`, the head of what is still to be written, and
  // returns how many bytes it took (0: none now). Bytes taken are the run's to deliver: a write
  // still in flight completes on its own. Nothing when the tool has closed its end of the pipe:
  // the rest is dropped, and the input is over. Throws ProcessError(RunEnd::input_failed) with
  // the error's text, or with no_bytes_accepted for a write that completed having moved nothing.
  std::optional<std::size_t> write_input(std::string_view bytes);
  // The input is over: the pipe closes once the bytes taken have gone into it (at once when none
  // is in flight), so that the tool reads the end of its input right after the text. Also when
  // the tool has exited: a process it left behind that holds the pipe cannot keep the run going.
  void end_input() noexcept;

  // What the stream holds now, at most one chunk (the loop checks its deadline between chunks):
  // the bytes (valid until the next call on this object; maybe none), or nothing at the stream's
  // end, after which the stream is closed. Throws ProcessError(RunEnd::output_failed).
  std::optional<std::string_view> read(Stream stream);

  // The tool's exit code, once its exit is known (Ready::exited): on POSIX the exit status, or the
  // negative number of the signal that ended it; on Windows the exit code read as signed.
  std::optional<int> exit_code() const noexcept;

  // Asked once the tool has exited, while a stream is still open: nothing when no process other
  // than the tool held an output stream open when it exited; else the processes that held one,
  // each as "<pid> (<name>)", as far as they are known cheaply (maybe none).
  std::optional<std::vector<std::string>> output_holders();

  // Ends the run with everything it started and reaps it: the first call does the work, later
  // ones return an empty aftermath. Fills the aftermath's `ended` and `outlived` (process.hpp):
  // when it returns, nothing of the run is left unreaped, or `outlived` names what may live on.
  Aftermath end() noexcept;

  struct State;  // the platform's own

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hook_chain::run_platform
