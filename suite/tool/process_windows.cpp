// The platform's part of a run on Windows (run_platform.hpp): the tool is created suspended by a
// run launcher, with only its three pipe ends inherited, and runs in a job object of its own; the
// suite's ends of its pipes are overlapped, one operation in flight on each, and one wait covers
// them, the tool's exit and the interrupt. The pipes, the job and the launcher's client have files
// of their own beside this one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tool/command_line.hpp"
#include "tool/job_windows.hpp"
#include "tool/launcher_client_windows.hpp"
#include "tool/pipes_windows.hpp"
#include "tool/process_guard.hpp"
#include "tool/run_platform.hpp"
#include "wide_text.hpp"

namespace hook_chain {

std::string error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  const std::string code = "Windows error " + std::to_string(error);
  return text.empty() ? code : utf16_to_utf8(text) + " (" + code + ")";
}

void throw_last_error(RunEnd end, std::string_view what) {
  const DWORD error = ::GetLastError();
  throw ProcessError(end, std::string(what) + ": " + error_text(error));
}

namespace {

// The names of the suite's environment block matched against the request's without regard to
// case, as Windows matches them.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A variable's name ends at the first '=' after its first character ("=C:=C:\x" names "=C:").
std::wstring_view name_of(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

class EnvironmentStrings {
 public:
  EnvironmentStrings() : block_(::GetEnvironmentStringsW()) {}
  ~EnvironmentStrings() {
    if (block_ != nullptr) ::FreeEnvironmentStringsW(block_);
  }
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
  const wchar_t* get() const noexcept { return block_; }

 private:
  wchar_t* block_;
};

// The suite's environment with the request's variables set on top, as the block
// CreateProcessW takes: "NAME=value" entries each ended by a NUL, sorted by name without regard
// to case, and one more NUL at the end.
std::wstring environment_block(const ProcessSpec& request) {
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : request.environment) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2), 1) != std::string::npos ||
        name.front() == '\0' || value.find('\0') != std::string::npos) {
      throw ProcessError(RunEnd::not_started, "environment variable cannot be passed: " + name);
    }
    entries.push_back(utf8_to_utf16<std::wstring>(name + "=" + value));
  }
  const std::size_t own = entries.size();
  const EnvironmentStrings inherited;
  if (inherited.get() == nullptr) throw_last_error(RunEnd::not_started, "environment");
  for (const wchar_t* entry = inherited.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    const bool replaced = std::any_of(entries.begin(), entries.begin() + own, [&](const auto& set) {
      return same_name(name_of(set), name_of(text));
    });
    if (!replaced) entries.emplace_back(text);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const std::wstring_view left = name_of(a);
    const std::wstring_view right = name_of(b);
    return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The suite's end of the tool's standard input: one write in flight at a time, from a buffer of
// its own, which outlives a write that never ends.
class InputEnd : public OverlappedEnd {
 public:
  using OverlappedEnd::OverlappedEnd;

  // Whether the loop may hand it more bytes, or learn that the tool closed its end.
  bool ready() const noexcept { return !ending_ && (tool_closed_ || (open() && !pending())); }

  // Takes up to a chunk of `bytes` into a write of its own; 0 while a write is in flight, nothing
  // once the tool closed its end.
  std::optional<std::size_t> write(std::string_view bytes) {
    if (tool_closed_ || !open()) return std::nullopt;
    if (pending()) return 0;
    chunk_ = std::min<std::size_t>(bytes.size(), buffer_size);
    sent_ = 0;
    std::copy_n(bytes.data(), chunk_, buffer());
    send();
    if (tool_closed_) return std::nullopt;
    return chunk_;
  }

  // Settles a write that has completed: what is left of its chunk goes on, and once the input is
  // over the pipe closes after its last byte.
  void settle() {
    if (!completed()) return;
    DWORD count = 0;
    const DWORD error = end(count);
    if (error != 0) {
      refused(error);
      return;
    }
    if (count == 0)
      throw ProcessError(RunEnd::input_failed, std::string(run_platform::no_bytes_accepted));
    sent_ += count;
    if (sent_ < chunk_) {
      send();
    } else if (ending_) {
      close();
    }
  }

  // The input is over: the pipe closes after the write in flight, or at once.
  void finish(bool tool_exited) noexcept {
    ending_ = true;
    if (!pending() || tool_exited) close();
  }

 private:
  void send() {
    const DWORD error = begin([&](HANDLE handle, OVERLAPPED* overlapped) {
      return ::WriteFile(handle, buffer() + sent_, static_cast<DWORD>(chunk_ - sent_), nullptr,
                         overlapped);
    });
    if (error != 0) refused(error);
  }

  // A tool that closed its standard input early is no failure: the rest is dropped.
  void refused(DWORD error) {
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      tool_closed_ = true;
      close();
      return;
    }
    throw ProcessError(RunEnd::input_failed, error_text(error));
  }

  std::size_t chunk_ = 0;
  std::size_t sent_ = 0;
  bool ending_ = false;
  bool tool_closed_ = false;
};

// The suite's end of one of the tool's output streams: one read in flight at a time.
class OutputEnd : public OverlappedEnd {
 public:
  using OverlappedEnd::OverlappedEnd;

  // Starts a read when none is in flight; a stream whose writers have all gone is at its end at
  // once.
  void start() {
    if (!idle() || at_end_) return;
    const DWORD error = begin([&](HANDLE handle, OVERLAPPED* overlapped) {
      return ::ReadFile(handle, buffer(), static_cast<DWORD>(buffer_size), nullptr, overlapped);
    });
    if (error != 0) at_end_ = ends_stream(error);
  }

  bool ready() const noexcept { return open() && (at_end_ || completed()); }
  // The stream's end is found and not yet read.
  bool at_end() const noexcept { return open() && at_end_; }

  // Whether a writer still holds the stream: a read is in flight and has not completed, and the
  // last writer's close would have completed it (with the pipe's end). Asked once the tool has
  // exited, whose handles the system closes before its exit shows.
  bool held() const noexcept { return open() && !at_end_ && pending() && !completed(); }

  std::optional<std::string_view> read() {
    if (at_end_) {
      close();
      return std::nullopt;
    }
    if (!completed()) return std::string_view();
    DWORD count = 0;
    const DWORD error = end(count);
    if (error != 0 && ends_stream(error)) {
      close();
      return std::nullopt;
    }
    return std::string_view(buffer(), count);
  }

 private:
  // The writers' end closed: the stream's end. Any other error fails the run.
  static bool ends_stream(DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return true;
    throw ProcessError(RunEnd::output_failed, error_text(error));
  }

  bool at_end_ = false;
};

// interrupt_runs' wake: a manual-reset event that every wait of a run includes. Never released: a
// run may still wait on it while the process exits. Without it (null), a run notices the interrupt
// only between its waits.
HANDLE wake_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// The suite's ends of a started child's three standard streams.
struct StreamEnds {
  Handle input;
  Handle output;
  Handle errors;
};

// Starts the child suspended through the run's launcher, puts it in `job` and lets it run.
//
// The child shares the launcher's console, which has no window, in a process group of its own:
// what it and its children write to a console, read from one, or send as Ctrl-C or Ctrl-Break
// never reaches the reader's console or the suite. Its process and thread carry the access list
// the suite's user's token gives every new object, not the suite's own (process_guard.hpp), which
// is set on the suite's objects only.
StreamEnds start_child(const ProcessSpec& request, const std::wstring& command_line,
                       const std::wstring& environment, run_platform::Deadline deadline,
                       LauncherLease& launcher, Job& job) {
  guard_suite_process();
  PROCESS_INFORMATION created{};
  StreamEnds ends;
  bool replaced = false;
  for (int attempt = 1;;) {
    // Pipes of its own for each attempt. The child's ends close after it, so only the child
    // holds them.
    Pipe input = make_pipe(Flow::to_child);
    Pipe output = make_pipe(Flow::from_child);
    Pipe errors = make_pipe(Flow::from_child);
    const std::optional<DWORD> error =
        launcher.create(request.program.native(), command_line, environment,
                        {input.child_end.get(), output.child_end.get(), errors.child_end.get()},
                        deadline, wake_event(), created);
    if (error == ERROR_SUCCESS) {
      ends = {std::move(input.suite_end), std::move(output.suite_end), std::move(errors.suite_end)};
      break;
    }
    if (!error) {
      if (replaced) {
        throw ProcessError(RunEnd::not_started, "the run launcher: " + launcher.trouble());
      }
      launcher.replace();
      replaced = true;
      continue;
    }
    if (*error != ERROR_INTERNAL_ERROR || attempt == start_attempts) {
      throw ProcessError(RunEnd::not_started,
                         path_utf8(request.program) + ": " + error_text(*error));
    }
    ++attempt;
    ::Sleep(wait_ms(start_retry_pause));
  }
  Handle process(created.hProcess);
  const Handle thread(created.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    // Suspended, it has run nothing; if it cannot be ended, the report says so.
    const bool ended =
        ::TerminateProcess(process.get(), 1) &&
        ::WaitForSingleObject(process.get(), wait_ms(Job::job_end_limit)) == WAIT_OBJECT_0;
    throw ProcessError(RunEnd::not_started,
                       path_utf8(request.program) + ": job: " + error_text(error) +
                           (ended ? "" : "; the process it started may outlive it"));
  }
  job.adopt(std::move(process));
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    throw_last_error(RunEnd::not_started, path_utf8(request.program));
  }
  return ends;
}

std::wstring command_line_for(const ProcessSpec& request) {
  std::string line;
  try {
    line = windows_command_line(path_utf8(request.program), request.arguments);
  } catch (const std::invalid_argument& error) {
    throw ProcessError(RunEnd::not_started, error.what());
  }
  std::wstring wide = utf8_to_utf16<std::wstring>(line);
  if (wide.size() >= 32'767) {
    throw ProcessError(RunEnd::not_started,
                       path_utf8(request.program) + ": the command line is too long");
  }
  return wide;
}

}  // namespace

// The access lists of the suite's process and of its threads there are now, and the launcher of
// the first run, whose start, and its console's, overlaps the caller's own work. The other jobs'
// launchers start in their first runs: made here, one after the other (their creation takes
// turns), they held every case back (by about a fifth of a default run under Wine). A run makes
// its own job object and pipes.
void prepare_runs(std::size_t count) {
  try {
    guard_suite_process();
    prepare_launchers(std::min<std::size_t>(count, 1));
  } catch (const ProcessError&) {
    // The run that needs one starts it, and reports what fails.
  }
}

std::string_view run_end_mechanism() { return "job object"; }

namespace run_platform {

void wake_waits() noexcept {
  if (wake_event() != nullptr) ::SetEvent(wake_event());
}

// The suite's ends of the tool's pipes.
struct Streams {
  explicit Streams(StreamEnds ends)
      : input(std::move(ends.input)),
        outputs{OutputEnd(std::move(ends.output)), OutputEnd(std::move(ends.errors))} {}
  InputEnd input;
  std::array<OutputEnd, 2> outputs;
};

// Declared in the order they are let go backwards: the pipes first, then the job, whose end has
// ended the tool's processes, and the launcher last, given back for the next run.
struct ToolRun::State {
  LauncherLease launcher;
  Job job;
  std::optional<Streams> streams;
  std::optional<int> exit_code;
};

ToolRun::ToolRun(const ProcessSpec& request, Deadline deadline)
    : state_(std::make_unique<State>()) {
  try {
    state_->streams.emplace(start_child(request, command_line_for(request),
                                        environment_block(request), deadline, state_->launcher,
                                        state_->job));
  } catch (ProcessError& error) {
    Aftermath aftermath = error.aftermath();
    state_->job.end(aftermath);
    error.set_aftermath(std::move(aftermath));
    throw;
  }
}

ToolRun::~ToolRun() { static_cast<void>(end()); }

Ready ToolRun::wait(Deadline deadline) {
  State& run = *state_;
  Streams& streams = *run.streams;
  for (OutputEnd& output : streams.outputs) output.start();
  // The tool's exit first: a wait that finds several things ready names the first of them.
  std::array<HANDLE, 5> events{};
  DWORD count = 0;
  const bool watching_exit = !run.exit_code;
  if (watching_exit) events[count++] = run.job.process();
  if (streams.input.pending()) events[count++] = streams.input.event();
  for (const OutputEnd& output : streams.outputs) {
    if (output.pending()) events[count++] = output.event();
  }
  const DWORD wake = count;
  if (wake_event() != nullptr) events[count++] = wake_event();
  // What is ready without waiting; a completed operation's event is set, and ends the wait at once.
  const bool ready_now =
      streams.input.ready() || streams.outputs[0].at_end() || streams.outputs[1].at_end();
  const DWORD timeout = ready_now ? 0 : wait_ms(deadline ? *deadline - Clock::now() : longest_wait);
  const DWORD woke =
      count == 0 ? WAIT_TIMEOUT : ::WaitForMultipleObjects(count, events.data(), FALSE, timeout);
  if (woke == WAIT_FAILED) throw_last_error(RunEnd::output_failed, "wait for the pipes");
  // A wake without the interrupt's mark is taken back.
  if (woke == WAIT_OBJECT_0 + wake && !runs_interrupted()) ::ResetEvent(wake_event());

  Ready ready;
  if (watching_exit && woke == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(run.job.process(), &code)) {
      throw_last_error(RunEnd::wait_failed, "exit code");
    }
    run.exit_code = static_cast<std::int32_t>(code);
    ready.exited = true;
  }
  streams.input.settle();
  ready.input = streams.input.ready();
  ready.output = {streams.outputs[0].ready(), streams.outputs[1].ready()};
  return ready;
}

std::optional<std::size_t> ToolRun::write_input(std::string_view bytes) {
  return state_->streams->input.write(bytes);
}

void ToolRun::end_input() noexcept { state_->streams->input.finish(state_->exit_code.has_value()); }

std::optional<std::string_view> ToolRun::read(Stream stream) {
  return state_->streams->outputs[static_cast<std::size_t>(stream)].read();
}

std::optional<int> ToolRun::exit_code() const noexcept { return state_->exit_code; }

// Which process holds a pipe is not known cheaply on Windows: whether one does is.
std::optional<std::vector<std::string>> ToolRun::output_holders() {
  bool held = false;
  for (OutputEnd& output : state_->streams->outputs) {
    output.start();
    held = output.held() || held;
  }
  if (!held) return std::nullopt;
  return std::vector<std::string>();
}

Aftermath ToolRun::end() noexcept {
  Aftermath aftermath;
  state_->job.end(aftermath);
  return aftermath;
}

}  // namespace run_platform
}  // namespace hook_chain
