// run_process on Windows: the tool is created suspended by a run launcher, with only its three
// pipe ends inherited, in a job object of its own, and one wait loop on the calling thread feeds
// its standard input and drains both outputs through overlapped named pipes. The pipes, the job
// and the launcher have files of their own beside this one.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tool/command_line.hpp"
#include "tool/job_windows.hpp"
#include "tool/launcher_client_windows.hpp"
#include "tool/pipes_windows.hpp"
#include "tool/process_guard.hpp"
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

// Beyond a size no sane tool reaches, a limited capture grows to its limit at once: the space is
// only reserved, not touched, so memory follows what was read, and no doubling copies a large
// buffer or leaves its old copy behind.
void make_room(std::string& bytes, std::size_t more, std::size_t limit) {
  constexpr std::size_t sane_size = std::size_t{1} << 20;
  const std::size_t needed = bytes.size() + more;
  if (limit > 0 && needed > bytes.capacity() && needed > sane_size) bytes.reserve(limit);
}

// Drains one of the child's output streams into a buffer.
class OutputReader : public OverlappedEnd {
 public:
  using OverlappedEnd::OverlappedEnd;

  void start() {
    const DWORD error = begin([&](HANDLE handle, OVERLAPPED* overlapped) {
      return ::ReadFile(handle, buffer(), static_cast<DWORD>(buffer_size), nullptr, overlapped);
    });
    settle(error);
  }

  // Takes the completed read into `buffer`. A stream that passes `limit` (zero: none) ends the
  // run; what was read before stays as it is.
  void finish(std::string& buffer, std::size_t limit, RunEnd over_limit, std::string_view name) {
    DWORD count = 0;
    const DWORD error = end(count);
    if (limit > 0 && count > limit - buffer.size()) {
      throw ProcessError(over_limit, std::string(name) + " passed its limit of " +
                                         std::to_string(limit) + " bytes");
    }
    make_room(buffer, count, limit);
    buffer.append(this->buffer(), count);
    settle(error);
  }

 private:
  // The writer's end closed: end of stream. Any other error fails the run.
  void settle(DWORD error) {
    if (error == 0) return;
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      close();
      return;
    }
    throw ProcessError(RunEnd::output_failed, error_text(error));
  }
};

// Feeds the request's input to the child's standard input and closes it after the last byte.
class InputWriter : public OverlappedEnd {
 public:
  InputWriter(Handle handle, std::string_view input)
      : OverlappedEnd(std::move(handle)), input_(input) {
    if (input_.empty()) close();
  }

  void start() {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(input_.size() - written_, pipe_buffer_size));
    // From a buffer of its own, which outlives an operation that never ends.
    std::copy_n(input_.data() + written_, chunk, buffer());
    const DWORD error = begin([&](HANDLE handle, OVERLAPPED* overlapped) {
      return ::WriteFile(handle, buffer(), chunk, nullptr, overlapped);
    });
    settle(error);
  }

  void finish() {
    DWORD count = 0;
    const DWORD error = end(count);
    settle(error);
    if (error != 0) return;
    if (count == 0) throw ProcessError(RunEnd::input_failed, "write accepted no bytes");
    written_ += count;
    if (written_ == input_.size()) close();
  }

 private:
  // A child that closed its standard input early is no failure: the rest is dropped.
  void settle(DWORD error) {
    if (error == 0) return;
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      close();
      return;
    }
    throw ProcessError(RunEnd::input_failed, error_text(error));
  }

  std::string_view input_;
  std::size_t written_ = 0;
};

std::optional<Clock::time_point> deadline_for(const ProcessSpec& request) {
  if (request.time_limit.count() <= 0) return std::nullopt;
  return Clock::now() + request.time_limit;
}

DWORD wait_timeout(std::optional<Clock::time_point> deadline) {
  return deadline ? wait_ms(*deadline - Clock::now()) : INFINITE;
}

bool passed(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

// interrupt_runs' mark: a manual-reset event, set for good, that every wait of a run includes.
// Never released: a run may still wait on it while the process exits. Without the event (null),
// a run notices the mark only between its waits.
struct Interruption {
  std::atomic<bool> raised{false};
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

Interruption& interruption() {
  static Interruption state;
  return state;
}

void throw_if_interrupted() {
  if (interruption().raised) throw ProcessError(RunEnd::interrupted, "interrupted");
}

// The suite's ends of a started child's three standard streams.
struct StreamEnds {
  Handle input;
  Handle output;
  Handle errors;
};

// A child created suspended, with the suite's ends of its three standard streams.
struct Created {
  PROCESS_INFORMATION process{};
  StreamEnds ends;
};

// Has `launcher` create the child suspended. Returns the error that refused it, ERROR_SUCCESS
// when `created` holds it, or nothing when the launcher failed. The child's pipe ends close when
// this returns, so only the child holds them.
std::optional<DWORD> create_suspended(LauncherLease& launcher, const ProcessSpec& request,
                                      const std::wstring& command_line,
                                      const std::wstring& environment,
                                      std::optional<Clock::time_point> deadline, Created& created) {
  Pipe input = make_pipe(Flow::to_child);
  Pipe output = make_pipe(Flow::from_child);
  Pipe errors = make_pipe(Flow::from_child);
  const std::optional<DWORD> error =
      launcher.create(request.program.native(), command_line, environment,
                      {input.child_end.get(), output.child_end.get(), errors.child_end.get()},
                      deadline, interruption().event, created.process);
  if (error == ERROR_SUCCESS) {
    created.ends = StreamEnds{std::move(input.suite_end), std::move(output.suite_end),
                              std::move(errors.suite_end)};
  }
  return error;
}

// Starts the child suspended through the run's launcher, puts it in `job` and lets it run.
//
// The child shares the launcher's console, which has no window, in a process group of its own:
// what it and its children write to a console, read from one, or send as Ctrl-C or Ctrl-Break
// never reaches the reader's console or the suite. Its process and thread carry the access list
// the suite's user's token gives every new object, not the suite's own (process_guard.hpp), which
// is set on the suite's objects only.
StreamEnds start_child(const ProcessSpec& request, const std::wstring& command_line,
                       const std::wstring& environment, std::optional<Clock::time_point> deadline,
                       LauncherLease& launcher, Job& job) {
  guard_suite_process();
  Created created;
  bool replaced = false;
  for (int attempt = 1;;) {
    const std::optional<DWORD> error =
        create_suspended(launcher, request, command_line, environment, deadline, created);
    if (!error) {
      if (replaced) {
        throw ProcessError(RunEnd::not_started, "the run launcher: " + launcher.trouble());
      }
      launcher.replace();
      replaced = true;
      continue;
    }
    if (*error == ERROR_SUCCESS) break;
    if (*error != ERROR_INTERNAL_ERROR || attempt == start_attempts) {
      throw ProcessError(RunEnd::not_started,
                         path_utf8(request.program) + ": " + error_text(*error));
    }
    ++attempt;
    ::Sleep(wait_ms(start_retry_pause));
  }
  Handle process(created.process.hProcess);
  const Handle thread(created.process.hThread);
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
  return std::move(created.ends);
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

// When the tool exited and when its output streams closed after it, for the run's aftermath.
class OutputHeld {
 public:
  void tool_exited() noexcept { exited_ = Clock::now(); }
  bool tool_has_exited() const noexcept { return exited_.has_value(); }
  void streams_closed() noexcept {
    if (!closed_) closed_ = Clock::now();
  }
  // How long the streams stayed open after the tool exited, until now if they still are; zero
  // when they closed first, or the tool has not exited.
  std::chrono::milliseconds held() const noexcept {
    if (!exited_ || (closed_ && *closed_ <= *exited_)) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(closed_.value_or(Clock::now()) -
                                                                 *exited_);
  }

 private:
  std::optional<Clock::time_point> exited_;
  std::optional<Clock::time_point> closed_;
};

}  // namespace

// Nothing to get ready: a run takes a launcher no other run uses, or starts one, and makes its own
// job object and pipes.
void prepare_runs(std::size_t) {}

std::string_view run_end_mechanism() { return "job object"; }

void interrupt_runs() noexcept {
  Interruption& state = interruption();
  state.raised = true;
  if (state.event != nullptr) ::SetEvent(state.event);
}

ProcessResult run_process(const ProcessSpec& request) {
  throw_if_interrupted();
  std::wstring command_line = command_line_for(request);
  std::wstring environment = environment_block(request);

  // The launcher is given back last, once the run's job has ended; it may take its time to start
  // before the run's own time counts.
  LauncherLease launcher;
  const auto deadline = deadline_for(request);
  // Declared before the pipes, released after them: the job ends after the pipes have been let go.
  Job job;
  StreamEnds ends = start_child(request, command_line, environment, deadline, launcher, job);

  ProcessResult result;
  OutputHeld held;
  try {
    InputWriter input(std::move(ends.input), request.input);
    OutputReader output(std::move(ends.output));
    OutputReader errors(std::move(ends.errors));

    while (input.open() || output.open() || errors.open()) {
      // Every pass, not only when a wait times out: a child that keeps a pipe full never lets
      // one time out.
      if (passed(deadline)) throw ProcessError(RunEnd::time_limit, "time limit reached");
      throw_if_interrupted();
      if (input.idle()) input.start();
      if (output.idle()) output.start();
      if (errors.idle()) errors.start();

      // The tool's own end is watched too, until it comes, for how long its output outlives it.
      std::array<HANDLE, 5> events{};
      DWORD count = 0;
      if (interruption().event != nullptr) events[count++] = interruption().event;
      const bool watching_tool = !held.tool_has_exited();
      const DWORD tool = count;
      if (watching_tool) events[count++] = job.process();
      const DWORD watched = count;
      for (const OverlappedEnd* end :
           {static_cast<const OverlappedEnd*>(&input), static_cast<const OverlappedEnd*>(&output),
            static_cast<const OverlappedEnd*>(&errors)}) {
        if (end->pending()) events[count++] = end->event();
      }
      if (count == watched) continue;

      const DWORD woke =
          ::WaitForMultipleObjects(count, events.data(), FALSE, wait_timeout(deadline));
      if (woke == WAIT_FAILED) throw_last_error(RunEnd::output_failed, "wait for the pipes");
      if (woke == WAIT_TIMEOUT) continue;
      if (watching_tool && woke == WAIT_OBJECT_0 + tool) held.tool_exited();
      if (input.completed()) input.finish();
      if (output.completed()) {
        output.finish(result.stdout_bytes, request.output_limit, RunEnd::stdout_limit,
                      "standard output");
      }
      if (errors.completed()) {
        errors.finish(result.stderr_bytes, request.output_limit, RunEnd::stderr_limit,
                      "standard error");
      }
      if (!output.open() && !errors.open()) held.streams_closed();
    }
    held.streams_closed();
    result.aftermath.output_held = held.held();

    for (;;) {
      const std::array<HANDLE, 2> handles{job.process(), interruption().event};
      const DWORD waited = ::WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles.data(),
                                                    FALSE, wait_timeout(deadline));
      if (waited == WAIT_OBJECT_0) break;
      throw_if_interrupted();
      if (waited != WAIT_TIMEOUT) throw_last_error(RunEnd::wait_failed, "wait");
      if (passed(deadline)) throw ProcessError(RunEnd::time_limit, "time limit reached");
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(job.process(), &exit_code)) {
      throw_last_error(RunEnd::wait_failed, "exit code");
    }
    result.exit_code = static_cast<std::int32_t>(exit_code);
    job.end(result.aftermath);
    return result;
  } catch (ProcessError& error) {
    // The job ends here, with the pipes let go; the error keeps what the child said, and names
    // what the run ended and what it may have left running.
    Aftermath aftermath = error.aftermath();
    aftermath.output_held = held.held();
    job.end(aftermath);
    error.set_aftermath(std::move(aftermath));
    error.set_stderr_bytes(std::move(result.stderr_bytes));
    throw;
  }
}

}  // namespace hook_chain
