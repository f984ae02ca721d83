// run_process on every platform: one loop on the calling thread that feeds the tool's input,
// drains both of its outputs within their limit, learns of its exit, checks the deadline and the
// interrupt on every pass, and has the platform's part (run_platform.hpp) end the run with
// everything it started, whether the run returned or threw.
#include "process.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "run_platform.hpp"

namespace hook_chain {

namespace run_platform {
namespace {
std::atomic<bool> interrupt_raised{false};
}  // namespace

bool runs_interrupted() noexcept { return interrupt_raised.load(); }

void throw_if_interrupted() {
  if (runs_interrupted()) throw ProcessError(RunEnd::interrupted, "interrupted");
}

void throw_time_limit() { throw ProcessError(RunEnd::time_limit, "time limit reached"); }
}  // namespace run_platform

namespace {

using namespace run_platform;

// Beyond a size no sane tool reaches, a limited capture grows to its limit at once: the space is
// only reserved, not touched, so memory follows what was read, and no doubling copies a large
// buffer or leaves its old copy behind.
constexpr std::size_t sane_capture = std::size_t{1} << 20;

// One output stream of the tool and what has come of it.
struct Capture {
  std::string& bytes;
  RunEnd over_limit;
  std::string_view name;
  bool open = true;

  // Keeps a chunk the stream gave; a stream that would pass `limit` (zero: none) ends the run,
  // and what was read before stays as it is.
  void keep(std::string_view chunk, std::size_t limit) {
    if (limit > 0 && chunk.size() > limit - bytes.size()) {
      throw ProcessError(over_limit, std::string(name) + " passed its limit of " +
                                         std::to_string(limit) + " bytes");
    }
    const std::size_t needed = bytes.size() + chunk.size();
    if (limit > 0 && needed > bytes.capacity() && needed > sane_capture) bytes.reserve(limit);
    bytes.append(chunk);
  }
};

// The run, pass by pass, until the tool has exited and both outputs are at their end.
class RunLoop {
 public:
  RunLoop(ToolRun& tool, const ProcessSpec& request, ProcessResult& result)
      : tool_(tool),
        request_(request),
        input_(request.input),
        captures_{{{result.stdout_bytes, RunEnd::stdout_limit, "standard output"},
                   {result.stderr_bytes, RunEnd::stderr_limit, "standard error"}}} {
    if (input_.empty()) end_input();
  }

  // Returns the exit code; throws ProcessError.
  int run(Deadline deadline) {
    while (input_open_ || captures_[0].open || captures_[1].open || !tool_.exit_code()) {
      // Every pass, not only when a wait times out: a tool that keeps a pipe full never lets one
      // time out.
      if (passed(deadline)) throw_time_limit();
      throw_if_interrupted();
      const Ready ready = tool_.wait(deadline);
      if (ready.input && input_open_) feed();
      for (const Stream stream : {Stream::output, Stream::errors}) {
        Capture& capture = captures_[static_cast<std::size_t>(stream)];
        if (!ready.output[static_cast<std::size_t>(stream)] || !capture.open) continue;
        const std::optional<std::string_view> chunk = tool_.read(stream);
        if (chunk) {
          capture.keep(*chunk, request_.output_limit);
        } else {
          capture.open = false;
        }
      }
      if (ready.exited) exited();
    }
    return *tool_.exit_code();
  }

  // What the run's output streams showed of the processes the tool left.
  void record(Aftermath& aftermath) const {
    aftermath.output_holders = holders_;
    if (held_since_) {
      aftermath.output_held =
          std::chrono::duration_cast<std::chrono::milliseconds>(held_until_ - *held_since_);
    }
  }

  // Fixes the end of the time the output was held, once the streams have closed or the run ends.
  void stop_holding() {
    if (held_since_ && !held_closed_) held_until_ = Clock::now();
    held_closed_ = true;
  }

 private:
  void feed() {
    const std::optional<std::size_t> taken = tool_.write_input(input_);
    if (!taken) {
      end_input();  // the tool closed its end: the rest is dropped
      return;
    }
    input_.remove_prefix(*taken);
    if (input_.empty()) end_input();
  }

  void end_input() {
    tool_.end_input();
    input_open_ = false;
  }

  // The tool has exited: its input is over, and a stream still open is held by another process.
  void exited() {
    if (input_open_) end_input();
    if (!captures_[0].open && !captures_[1].open) return;
    if (std::optional<std::vector<std::string>> holders = tool_.output_holders()) {
      holders_ = std::move(*holders);
      held_since_ = Clock::now();
    }
  }

  ToolRun& tool_;
  const ProcessSpec& request_;
  std::string_view input_;
  bool input_open_ = true;
  std::array<Capture, 2> captures_;
  std::vector<std::string> holders_;
  std::optional<Clock::time_point> held_since_;
  Clock::time_point held_until_{};
  bool held_closed_ = false;
};

// `first` with what `second` adds: the processes it ended, and what outlived the run when `first`
// names nothing.
Aftermath joined(Aftermath first, Aftermath second) {
  first.ended.insert(first.ended.end(), second.ended.begin(), second.ended.end());
  if (first.outlived.empty()) first.outlived = std::move(second.outlived);
  return first;
}

}  // namespace

void interrupt_runs() noexcept {
  if (run_platform::interrupt_raised.exchange(true)) return;
  run_platform::wake_waits();
}

ProcessResult run_process(const ProcessSpec& request) {
  throw_if_interrupted();
  const auto limit_from_now = [&request] {
    return request.time_limit.count() > 0 ? Deadline(Clock::now() + request.time_limit)
                                          : std::nullopt;
  };
  ProcessResult result;
  std::optional<ToolRun> tool;
  std::optional<RunLoop> loop;
  try {
    // The suite's own part of the start (a watcher or a launcher to take or make, on a machine
    // that may be busy) is bounded as a run is, but is not the tool's time: the run's time limit
    // counts from the tool's start.
    tool.emplace(request, limit_from_now());
    const Deadline deadline = limit_from_now();
    loop.emplace(*tool, request, result);
    result.exit_code = loop->run(deadline);
    result.end = result.exit_code < 0 ? RunEnd::signalled : RunEnd::exited;
    loop->stop_holding();
    loop->record(result.aftermath);
    result.aftermath = joined(std::move(result.aftermath), tool->end());
    return result;
  } catch (ProcessError& error) {
    // The run ends here with everything it started, before its pipes go; the error keeps what the
    // tool said on the way out, and what the run left.
    Aftermath aftermath = error.aftermath();
    if (loop) {
      loop->stop_holding();
      loop->record(aftermath);
    }
    if (tool) aftermath = joined(std::move(aftermath), tool->end());
    error.set_aftermath(std::move(aftermath));
    error.set_stderr_bytes(std::move(result.stderr_bytes));
    throw;
  }
}

}  // namespace hook_chain
