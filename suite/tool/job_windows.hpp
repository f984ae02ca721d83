// Windows only: the job object a run's tool runs in. Every process the tool starts joins it, so
// ending the job ends the whole tree the tool started.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tool/handle_windows.hpp"

namespace hook_chain {

// A process of a job, with the name it shows in a run's aftermath: "1234 (kiv.exe)", or "1234"
// where its program cannot be asked.
struct JobMember {
  DWORD id = 0;
  std::string name;
};

// The processes in `job` that are still running, but for `except`. What keeps the list from being
// read goes to `trouble`.
std::vector<JobMember> running_in_job(HANDLE job, DWORD except, std::string& trouble);

// A job of its own for one run. A crash in it ends the process at once instead of waiting on an
// error dialog. Ending it, or releasing it, ends whatever still runs in it, again until nothing is
// left, within job_end_limit: nothing of a run outlives it, or the run's aftermath names what may.
class Job {
 public:
  Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    Aftermath ignored;
    end(ignored);
  }

  HANDLE get() const noexcept { return job_.get(); }
  // The tool, once it is in the job.
  void adopt(Handle process) noexcept { process_ = std::move(process); }
  HANDLE process() const noexcept { return process_.get(); }

  // Ends the job's processes and checks that they are gone: the job's list of processes, not its
  // count of active ones, which Wine was seen to leave at 1 with no process left. Ends them again
  // on every pass until the list is empty and the tool has ended. Names in `aftermath.ended` the
  // processes other than the tool that it ended, and in `aftermath.outlived`, unless that names
  // something already, what still ran at job_end_limit. The first call does the work.
  void end(Aftermath& aftermath) noexcept;

  // A process the system was told to end goes within milliseconds, on a loaded machine too; one
  // still there after this is held in the system (by I/O a driver cannot cancel, say), and is
  // reported rather than waited for.
  static constexpr std::chrono::seconds job_end_limit{30};

 private:
  Handle job_;
  Handle process_;
  bool ended_ = false;
};

}  // namespace hook_chain
