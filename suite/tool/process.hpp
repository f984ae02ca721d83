// Running a program as a child process: arguments, the inherited environment with some variables
// set, bytes on its standard input, and both output streams captured whole. One interface; the
// platform's process creation lives in process_<platform>.cpp beside this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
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

// How a run ended: by the tool's own end (it exited, or a signal ended it), or as the suite ended
// it or failed to carry it out. A run that returns a ProcessResult ended by the tool's own end;
// every other end is thrown as a ProcessError.
enum class RunEnd {
  exited,         // exit_code: the tool's exit status
  signalled,      // exit_code: the negative number of the signal that ended it (POSIX)
  not_started,    // the program could not be started
  time_limit,     // the run took longer than its time limit
  stdout_limit,   // standard output passed the output limit
  stderr_limit,   // standard error passed the output limit
  interrupted,    // interrupt_runs ended it
  input_failed,   // the suite could not write the tool's input
  output_failed,  // the suite could not read the tool's output
  wait_failed,    // the suite could not follow the tool to its end (a lost watcher, say)
};

// What became of a run besides the tool's own end: the processes it started that the suite ended
// or could not end, and how long its output stayed open after the tool exited. Filled whether the
// run returned or threw.
struct Aftermath {
  // Processes the tool left running when it exited, which the suite ended as the run ended, each
  // as "<pid> (<name>)", or "<pid>" where the name is not known; at most eight, then one entry
  // "and <n> more". Those that ended by themselves before the run ended are not named.
  std::vector<std::string> ended;
  // How long the output streams stayed open after the tool exited, because a process it started
  // held one. Zero when they closed with the tool, or when the tool did not exit.
  std::chrono::milliseconds output_held{0};
  // The processes that held the output open, named as in `ended`, where that is known.
  std::vector<std::string> output_holders;
  // Empty, or the text that names what the run started that may outlive it ("processes the run
  // started may outlive it: ..."). A run whose aftermath names survivors fails, however the tool
  // itself ended.
  std::string outlived;
};

struct ProcessResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  RunEnd end = RunEnd::exited;  // exited or signalled
  // The exit status, or the negative signal number for a child ended by a signal.
  int exit_code = 0;
  Aftermath aftermath;
};

class ProcessError : public std::runtime_error {
 public:
  ProcessError(RunEnd end, const std::string& what) : std::runtime_error(what), end_(end) {}
  RunEnd end() const noexcept { return end_; }
  // What the child had written to standard error before the run ended, often why it failed.
  const std::string& stderr_bytes() const noexcept { return stderr_bytes_; }
  const Aftermath& aftermath() const noexcept { return aftermath_; }

  // Complete the error as the run ends, with what the run leaves behind.
  void set_stderr_bytes(std::string bytes) { stderr_bytes_ = std::move(bytes); }
  void set_aftermath(Aftermath aftermath) { aftermath_ = std::move(aftermath); }

 private:
  RunEnd end_;
  std::string stderr_bytes_;
  Aftermath aftermath_;
};

// Runs the child to its end and returns what it printed and how it ended. Throws ProcessError.
// When the call returns or throws, every process the run started, directly or not, has been
// ended and reaped, whether the run passed or failed, or the run's aftermath names what could
// not be ended: on Windows everything in the run's job object; on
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

// How this system ends a run's processes, chosen once, on the first call: "control group" (Linux,
// where the suite may make cgroup v2 groups: each run's tool starts in a group of its own, which
// is killed whole), "fork gate" (Linux 5.5 or later otherwise: once a run ends, none of its
// processes can start another, and they are ended until none is left), "process passes" (other
// Linux systems, and the tool's process group on other POSIX systems: the processes found are
// ended, which a tool that keeps forking can outrun) or "job object" (Windows). Any thread.
std::string_view run_end_mechanism();

// Ends every run in flight at once, the way the time limit ends one, and every run started later
// before it starts its child: each throws ProcessError with RunEnd::interrupted. For good;
// any thread.
void interrupt_runs() noexcept;

}  // namespace hook_chain
