// Running a program as a child process: arguments, the inherited environment with some variables
// set, bytes on its standard input, and both output streams captured whole. One interface; the
// platform's process creation lives in process_<platform>.cpp beside this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hook_chain {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  // Set on top of the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;  // written whole to standard input, which is then closed
  // Zero means no limit. When the limit passes, the run ends with everything it started.
  std::chrono::milliseconds time_limit{0};
  // Bytes each of standard output and standard error may carry; zero means no limit. A stream
  // that would pass it ends the run with everything it started; what was read stays whole.
  std::size_t output_limit = 0;
};

struct ProcessResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit status, or the negative signal number for a child ended by a signal.
  int exit_code = 0;
};

// How a run that returned no result ended: the step that failed (start, write, read, wait), a
// limit it reached (time_limit; stdout_limit, stderr_limit: that stream passed the output limit),
// watcher_lost (what watched the run was stopped, ended or failed; POSIX), outlived (processes
// the run started may outlive it) or interrupted. A run that returns ended by exiting or by a
// signal: ProcessResult::exit_code.
enum class ProcessStage {
  start,
  write,
  read,
  wait,
  time_limit,
  stdout_limit,
  stderr_limit,
  watcher_lost,
  outlived,
  interrupted
};

class ProcessError : public std::runtime_error {
 public:
  ProcessError(ProcessStage stage, const std::string& what, std::string stderr_bytes = {})
      : std::runtime_error(what), stage_(stage), stderr_bytes_(std::move(stderr_bytes)) {}
  ProcessStage stage() const noexcept { return stage_; }
  // What the child had written to standard error before the run failed, often why it failed.
  const std::string& stderr_bytes() const noexcept { return stderr_bytes_; }

 private:
  ProcessStage stage_;
  std::string stderr_bytes_;
};

// Runs the child to its end and returns what it printed and how it ended. Throws ProcessError.
// When the call returns or throws, every process the run started, directly or not, has been
// ended and reaped, whether the run passed or failed, or the call throws `outlived` naming what
// could not be ended within a short grace: on Windows everything in the run's job object; on
// Linux every descendant of the child, one that left its session included; on other POSIX systems
// the child's process group. On POSIX systems the child leads a session of its own, without a
// controlling terminal.
//
// The run reads both output streams to their end: a process that holds the child's standard
// output keeps the run going after the child ended, until it lets go or the time limit passes. A
// child that closes its standard input before reading all of it is no error: the rest of the
// input is dropped and the run goes on. Safe to call from several threads at once: a child
// inherits its own three pipe ends and nothing of another run's.
ProcessResult run_process(const ProcessSpec& request);

// Gets ready now for `count` runs at once, so that what each run needs from the system is there
// before the first one starts (on Linux, a run watcher for each, whose start then overlaps the
// caller's own work). Optional: a run that finds nothing ready makes it ready itself, and a step
// that fails here fails again, and is reported, in the run.
void prepare_runs(std::size_t count);

// Ends every run in flight at once, the way the time limit ends one, and every run started later
// before it starts its child: each throws ProcessError with ProcessStage::interrupted. For good;
// any thread.
void interrupt_runs() noexcept;

}  // namespace hook_chain
