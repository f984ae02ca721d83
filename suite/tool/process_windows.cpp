// Windows process creation for run_process: CreateProcessW with a handle list holding only the
// child's three pipe ends, the child in a job object of its own, and one wait loop on the calling
// thread that feeds standard input and drains both outputs through overlapped named pipes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "api_windows.hpp"
// After windows.h.
#include <bcrypt.h>

#include "process.hpp"
#include "tool/command_line.hpp"
#include "tool/process_guard.hpp"
#include "tool/run_launcher_windows.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD pipe_buffer_size = 64 * 1024;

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

[[noreturn]] void throw_last_error(RunEnd end, std::string_view what) {
  const DWORD error = ::GetLastError();
  throw ProcessError(end, std::string(what) + ": " + error_text(error));
}

// An owned kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  bool open() const noexcept { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) hands a child only its own three pipe ends,
// whatever else is inheritable at that moment, on Windows and under Wine alike
// (ProcessWindows.ChildrenStartedTogetherInheritOnlyTheirOwnPipeEnds), so a run makes its pipes
// and attribute list while other runs start their children. Only the CreateProcessW calls take
// turns. Under Wine, a suite whose runs made them at once was seen to end in the middle of its run
// with "wine client error:634: write: Bad file descriptor", its link to the Wine server broken;
// Wine's CreateProcessW forks the child's Unix process while the socket it made for that child
// is open and survives an exec, so children started at the same moment also hold each other's
// sockets. Under Wine a call returns only once the child is loaded, yet taking turns costs no
// measurable time there (bench/wine_run): the one Wine server, which every process's system
// calls go through, bounds a parallel run. On Windows a call returns long before its child runs.
std::mutex& creation_lock() {
  static std::mutex lock;
  return lock;
}

// One pipe between the suite and the child. The reading side is the pipe's server end and the
// writing side its client end, as for the system's anonymous pipes; the suite's end is
// overlapped, the child's end is an ordinary inheritable handle.
struct Pipe {
  Handle suite_end;
  Handle child_end;
};

enum class Flow { to_child, from_child };

// A pipe's name is 128 random bits: a process of the same user that knows the suite's process id
// can neither guess a name to take it first nor find one to connect to. A name that is taken
// anyway (FILE_FLAG_FIRST_PIPE_INSTANCE refuses it) is drawn again, a few times at most.
constexpr int pipe_name_attempts = 4;

std::wstring random_pipe_name() {
  std::array<unsigned char, 16> bits{};
  const NTSTATUS status = ::BCryptGenRandom(nullptr, bits.data(), static_cast<ULONG>(bits.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    throw ProcessError(RunEnd::not_started,
                       "pipe: no random name (status " + std::to_string(status) + ")");
  }
  std::wstring name = L"\\\\.\\pipe\\hook_chain-";
  for (const unsigned char bit : bits) {
    name += L"0123456789abcdef"[bit >> 4];
    name += L"0123456789abcdef"[bit & 15];
  }
  return name;
}

Pipe make_pipe(Flow flow) {
  const bool child_reads = flow == Flow::to_child;
  // Only the suite's user may open the pipe; the child's end is inherited, not opened.
  SECURITY_ATTRIBUTES server_security{sizeof(SECURITY_ATTRIBUTES), own_user_only(), child_reads};
  Handle server;
  std::wstring name;
  for (int attempt = 1; !server.open(); ++attempt) {
    name = random_pipe_name();
    server = Handle(::CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE |
            (child_reads ? 0 : FILE_FLAG_OVERLAPPED),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        pipe_buffer_size, pipe_buffer_size, 0, &server_security));
    if (server.open()) break;
    const DWORD error = ::GetLastError();
    const bool taken = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY;
    if (!taken || attempt == pipe_name_attempts) throw_last_error(RunEnd::not_started, "pipe");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle client(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                              child_reads ? nullptr : &inheritable, OPEN_EXISTING,
                              child_reads ? FILE_FLAG_OVERLAPPED : 0, nullptr));
  if (!client.open()) throw_last_error(RunEnd::not_started, "pipe");
  if (child_reads) return Pipe{std::move(client), std::move(server)};
  return Pipe{std::move(server), std::move(client)};
}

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

// The attribute list that limits inheritance to the handles given: a child's own three pipe
// ends, or the run launcher's two.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      throw_last_error(RunEnd::not_started, "attribute list");
    }
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      throw_last_error(RunEnd::not_started, "attribute list");
    }
  }
  ~HandleList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialized_ = false;
};

// How long ending a job may take. Ended processes are gone within milliseconds; one that is still
// there after this is reported, and the run goes on without it.
constexpr auto job_end_grace = std::chrono::seconds(5);
constexpr DWORD job_end_grace_ms = 5'000;

// "1234 kiv.exe", or the id alone when the process cannot be asked its program.
std::string process_name(DWORD id, HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (process == nullptr || !::QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    return std::to_string(id);
  }
  path.resize(size);
  return std::to_string(id) + " " + utf16_to_utf8(path.substr(path.find_last_of(L"\\/") + 1));
}

// The processes in `job` that are still running, named, but for `except`. What keeps the list
// from being read goes to `trouble`.
std::vector<std::string> running_in_job(HANDLE job, DWORD except, std::string& trouble) {
  std::vector<std::string> names;
  constexpr DWORD room = 64;
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[room - 1];
  } ids{};
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA) {
    trouble = "the job's processes cannot be listed: " + error_text(::GetLastError());
    return names;
  }
  const DWORD listed = std::min(ids.list.NumberOfProcessIdsInList, room);
  for (DWORD i = 0; i < listed; ++i) {
    const auto id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
    if (id == except) continue;
    // An id the list still holds for a process that is gone, or that was given to a process
    // outside the job since, is not one of the job's.
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!process.open()) {
      if (::GetLastError() != ERROR_INVALID_PARAMETER) names.push_back(std::to_string(id));
      continue;
    }
    BOOL inside = FALSE;
    if (::IsProcessInJob(process.get(), job, &inside) && !inside) continue;
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;
    names.push_back(process_name(id, process.get()));
  }
  if (listed == room && ids.list.NumberOfAssignedProcesses > room) {
    names.push_back("more processes");
  }
  return names;
}

// The job a child runs in. A process the child starts joins it too, so ending the job ends the
// whole tree. Ending the job, or releasing it, ends whatever still runs in it, again until none
// is left, within a bound: nothing of a run outlives it, whether the run succeeded or failed, or
// the run says which processes may.
class Job {
 public:
  Job() : job_(::CreateJobObjectW(nullptr, nullptr)) {
    if (!job_.open()) throw_last_error(RunEnd::not_started, "job");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A crash ends the process at once instead of waiting on an error dialog.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      throw_last_error(RunEnd::not_started, "job");
    }
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { static_cast<void>(end()); }

  HANDLE get() const noexcept { return job_.get(); }
  void adopt(Handle process) noexcept { process_ = std::move(process); }
  HANDLE process() const noexcept { return process_.get(); }

  // Ends the job's processes and checks that they are gone: the job's list of processes, not its
  // count of active ones, which Wine was seen to leave at 1 with no process left. Ends them again
  // on every pass until the list is empty and the child has ended, or the grace passes. Returns
  // "" when they are gone, and otherwise the report of the processes that remain. The first call
  // does the work; later ones return "".
  std::string end() noexcept {
    if (ended_) return {};
    ended_ = true;
    try {
      const auto limit = Clock::now() + job_end_grace;
      DWORD pause = 1;
      for (;;) {
        std::string trouble;
        if (!::TerminateJobObject(job_.get(), 1)) {
          trouble = "the job cannot be ended: " + error_text(::GetLastError());
        }
        const std::vector<std::string> left = remaining(trouble);
        if (left.empty() && trouble.empty()) return {};
        if (Clock::now() >= limit) {
          std::string report = "processes the run started may outlive it: ";
          for (std::size_t i = 0; i < left.size(); ++i) report += (i > 0 ? ", " : "") + left[i];
          if (!trouble.empty()) report += (left.empty() ? "" : "; ") + trouble;
          return report;
        }
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 20);
      }
    } catch (const std::exception&) {
      return "processes the run started may outlive it: no memory to name them";
    }
  }

 private:
  // The processes of the job that are still running, named; the child counts until it has ended.
  // What keeps the list from being read goes to `trouble`.
  std::vector<std::string> remaining(std::string& trouble) const {
    std::vector<std::string> names;
    if (process_.open()) {
      const DWORD waited = ::WaitForSingleObject(process_.get(), 0);
      if (waited == WAIT_TIMEOUT) {
        names.push_back(process_name(::GetProcessId(process_.get()), process_.get()));
      } else if (waited != WAIT_OBJECT_0) {
        trouble = "the child cannot be waited for: " + error_text(::GetLastError());
      }
    }
    const DWORD child = process_.open() ? ::GetProcessId(process_.get()) : 0;
    std::vector<std::string> others = running_in_job(job_.get(), child, trouble);
    names.insert(names.end(), others.begin(), others.end());
    return names;
  }

  Handle job_;
  Handle process_;
  bool ended_ = false;
};

// How long closing a pipe end waits for its cancelled operation to end.
constexpr DWORD cancel_wait_ms = 2'000;

// One overlapped operation at a time on the suite's end of a pipe. Closing it cancels what is
// still in flight and waits for the cancellation, within a bound; an operation that has still not
// ended keeps its OVERLAPPED and buffer for the rest of the process, which may still write to
// them.
class OverlappedEnd {
 public:
  explicit OverlappedEnd(Handle handle) : handle_(std::move(handle)), io_(new Io) {
    io_->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_->event.open()) throw_last_error(RunEnd::output_failed, "event");
  }
  OverlappedEnd(const OverlappedEnd&) = delete;
  OverlappedEnd& operator=(const OverlappedEnd&) = delete;
  ~OverlappedEnd() { close(); }

  bool open() const noexcept { return handle_.open(); }
  bool idle() const noexcept { return handle_.open() && !pending_; }
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return io_->event.get(); }
  bool completed() const noexcept {
    return pending_ && ::WaitForSingleObject(io_->event.get(), 0) == WAIT_OBJECT_0;
  }

  void close() noexcept {
    if (pending_) {
      pending_ = false;
      // ERROR_NOT_FOUND: the operation had ended already, and its event is set.
      const bool cancelled =
          ::CancelIoEx(handle_.get(), &io_->overlapped) || ::GetLastError() == ERROR_NOT_FOUND;
      const bool ended =
          cancelled && ::WaitForSingleObject(io_->event.get(), cancel_wait_ms) == WAIT_OBJECT_0;
      if (!ended) static_cast<void>(io_.release());
    }
    handle_.reset();
  }

 protected:
  static constexpr std::size_t buffer_size = pipe_buffer_size;
  char* buffer() noexcept { return io_->chunk.data(); }

  // Begins a read or a write; returns the error that kept it from starting, or 0.
  template <class Operation>
  DWORD begin(Operation operation) {
    io_->overlapped = OVERLAPPED{};
    io_->overlapped.hEvent = io_->event.get();
    if (operation(handle_.get(), &io_->overlapped) || ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return 0;
    }
    return ::GetLastError();
  }

  // Ends the operation whose event fired; returns the error it ended with, or 0.
  DWORD end(DWORD& transferred) {
    pending_ = false;
    transferred = 0;
    if (::GetOverlappedResult(handle_.get(), &io_->overlapped, &transferred, FALSE)) return 0;
    return ::GetLastError();
  }

 private:
  // What the system writes to while an operation is in flight.
  struct Io {
    OVERLAPPED overlapped{};
    Handle event;
    std::array<char, pipe_buffer_size> chunk{};
  };

  Handle handle_;
  std::unique_ptr<Io> io_;
  bool pending_ = false;
};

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
  void finish(std::string& buffer, std::size_t limit, RunEnd over_limit,
              std::string_view name) {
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
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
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

// Waits for `handle` or the interruption, whichever comes first, as WaitForSingleObject does.
DWORD wait_or_interruption(HANDLE handle, DWORD timeout) {
  const std::array<HANDLE, 2> handles{handle, interruption().event};
  const DWORD woke =
      ::WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles.data(), FALSE, timeout);
  if (woke == WAIT_OBJECT_0 + 1) throw_if_interrupted();
  return woke;
}

// The run launcher (run_launcher_windows.cpp): beside the running program, where a suite copied to
// another machine finds it, or else where the build put it.
std::wstring run_launcher_path() {
  static const std::wstring path = [] {
    std::wstring self(32'768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length < self.size() ? length : 0);
    const std::wstring beside =
        self.substr(0, self.find_last_of(L"\\/") + 1) + L"hook_chain_run_launcher.exe";
    if (!self.empty() && ::GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return beside;
    }
    return utf8_to_utf16<std::wstring>(std::string_view(HOOK_CHAIN_RUN_LAUNCHER_PATH));
  }();
  return path;
}

// How long the launcher may take to answer one request, when the run's own time limit does not
// end the wait sooner.
constexpr auto launcher_answer_limit = std::chrono::seconds(30);

// The suite's end of one of the launcher's two pipes, moving whole messages. Each wait also ends
// when the launcher ends, when the runs are interrupted, or at the limit.
class LauncherPipe : public OverlappedEnd {
 public:
  using OverlappedEnd::OverlappedEnd;

  // Returns "" or what went wrong.
  std::string send(std::string_view bytes, HANDLE launcher, Clock::time_point limit) {
    while (!bytes.empty()) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), buffer_size));
      std::copy_n(bytes.data(), chunk, buffer());
      DWORD done = 0;
      std::string trouble = transfer(done, launcher, limit, [&](HANDLE pipe, OVERLAPPED* io) {
        return ::WriteFile(pipe, buffer(), chunk, nullptr, io);
      });
      if (!trouble.empty()) return trouble;
      bytes.remove_prefix(done);
    }
    return {};
  }

  std::string receive(void* data, std::size_t size, HANDLE launcher, Clock::time_point limit) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, buffer_size));
      DWORD done = 0;
      std::string trouble = transfer(done, launcher, limit, [&](HANDLE pipe, OVERLAPPED* io) {
        return ::ReadFile(pipe, buffer(), chunk, nullptr, io);
      });
      if (!trouble.empty()) return trouble;
      std::copy_n(buffer(), done, bytes);
      bytes += done;
      size -= done;
    }
    return {};
  }

 private:
  template <class Operation>
  std::string transfer(DWORD& done, HANDLE launcher, Clock::time_point limit, Operation operation) {
    DWORD error = begin(operation);
    if (error != 0) return error_text(error);
    const std::array<HANDLE, 3> handles{event(), launcher, interruption().event};
    for (;;) {
      const DWORD woke = ::WaitForMultipleObjects(handles[2] != nullptr ? 3 : 2, handles.data(),
                                                  FALSE, wait_timeout(limit));
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_TIMEOUT && !passed(limit)) continue;
      const DWORD wait_error = ::GetLastError();
      close();
      if (woke == WAIT_OBJECT_0 + 1) return "it ended";
      if (woke == WAIT_OBJECT_0 + 2) throw_if_interrupted();
      if (woke == WAIT_TIMEOUT) return "it did not answer in time";
      return "wait: " + error_text(wait_error);
    }
    error = end(done);
    if (error != 0) return error_text(error);
    if (done == 0) return "no bytes moved";
    return {};
  }
};

// A start that fails with ERROR_INTERNAL_ERROR: the new process ended while the system was still
// preparing it, before any code of the program ran (Wine does this now and then on a loaded
// machine). Tools and launchers are created suspended, so nothing of the program has run yet, and
// the start is tried again, a tool's with fresh pipes, a few times at most; any other error fails
// the start at once. A launcher that fails is replaced, once.
constexpr int start_attempts = 3;
constexpr DWORD start_retry_pause_ms = 20;

// One run launcher, with the job it runs in: ending the job, or letting it go, ends the launcher
// and whatever it started. A tool is created in that job and then moved into its run's own,
// which nests in it. One run at a time uses a launcher, so no two tools running at once share a
// console; it is kept for the next run only while it is alive, serves, and runs nothing else.
class RunLauncher {
 public:
  RunLauncher() : job_(::CreateJobObjectW(nullptr, nullptr)) {
    if (!job_.open()) fail_to_start(::GetLastError(), "job");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      fail_to_start(::GetLastError(), "job");
    }
    Pipe requests = make_pipe(Flow::to_child);
    Pipe replies = make_pipe(Flow::from_child);
    // Under Wine the host of a console without a window serves the standard streams of the
    // process it was made for as its terminal: it reads their input and writes the screen to
    // them. The launcher's own are therefore a pipe that never carries a byte (the suite holds its
    // other end) and the null device, and its two pipes are named on its command line instead.
    Pipe quiet = make_pipe(Flow::to_child);
    quiet_ = std::move(quiet.suite_end);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const Handle null_device(::CreateFileW(L"NUL", GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                           OPEN_EXISTING, 0, nullptr));
    if (!null_device.open()) fail_to_start(::GetLastError(), "NUL");
    const HandleList inherited({requests.child_end.get(), replies.child_end.get(),
                                quiet.child_end.get(), null_device.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = quiet.child_end.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = inherited.get();
    const std::wstring& program = run_launcher_path();
    std::wstring command_line = utf8_to_utf16<std::wstring>(windows_command_line(
        utf16_to_utf8(program), {run_launcher_argument, handle_text(requests.child_end.get()),
                                 handle_text(replies.child_end.get())}));
    const PROCESS_INFORMATION created = create_process(program, command_line, startup);
    process_ = Handle(created.hProcess);
    const Handle thread(created.hThread);
    if (!::AssignProcessToJobObject(job_.get(), process_.get())) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(process_.get(), 1);
      fail_to_start(error, "job");
    }
    // From here a failure ends the launcher with its job, which the members close.
    guard_run_launcher(process_.get(), thread.get());
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      fail_to_start(::GetLastError(), "resume");
    }
    requests_ = std::make_unique<LauncherPipe>(std::move(requests.suite_end));
    replies_ = std::make_unique<LauncherPipe>(std::move(replies.suite_end));
  }
  RunLauncher(const RunLauncher&) = delete;
  RunLauncher& operator=(const RunLauncher&) = delete;
  ~RunLauncher() {
    // Closing the job would end it too; ending it first ends the launcher before its pipes go.
    if (job_.open()) ::TerminateJobObject(job_.get(), 1);
  }

  // Has the launcher create `program` suspended with `streams` as its standard input, output and
  // error. Returns the error that refused the child (ERROR_SUCCESS: `created` holds it), or
  // nothing when the launcher failed, and `trouble()` then says how.
  std::optional<DWORD> create(const std::wstring& program, const std::wstring& command_line,
                              const std::wstring& environment, const std::array<HANDLE, 3>& streams,
                              std::optional<Clock::time_point> deadline,
                              PROCESS_INFORMATION& created) {
    usable_ = false;
    auto limit = Clock::now() + launcher_answer_limit;
    if (deadline) limit = std::min(limit, *deadline);
    if (!ready_) {
      std::uint32_t word = 0;
      trouble_ = replies_->receive(&word, sizeof word, process_.get(), limit);
      if (trouble_.empty() && word != launcher_ready) trouble_ = "it did not say it was ready";
      if (!trouble_.empty()) return lost(deadline);
      ready_ = true;
    }
    LaunchRequest request;
    request.program_chars = static_cast<std::uint32_t>(program.size());
    request.command_line_chars = static_cast<std::uint32_t>(command_line.size());
    request.environment_chars = static_cast<std::uint32_t>(environment.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), streams[i], process_.get(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
        return failed("copying a stream", ::GetLastError());
      }
      request.streams[i] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(copy));
    }
    std::string message(reinterpret_cast<const char*>(&request), sizeof request);
    for (const std::wstring* text : {&program, &command_line, &environment}) {
      message.append(reinterpret_cast<const char*>(text->data()), text->size() * sizeof(wchar_t));
    }
    LaunchReply reply;
    trouble_ = requests_->send(message, process_.get(), limit);
    if (trouble_.empty()) trouble_ = replies_->receive(&reply, sizeof reply, process_.get(), limit);
    if (!trouble_.empty()) return lost(deadline);
    if (reply.error == ERROR_SUCCESS) {
      created.hProcess = take(reply.process);
      created.hThread = take(reply.thread);
      if (created.hProcess == nullptr || created.hThread == nullptr) {
        const Handle process(created.hProcess);
        const Handle thread(created.hThread);
        created = PROCESS_INFORMATION{};
        return failed("taking the child's handles", ::GetLastError());
      }
      created.dwProcessId = ::GetProcessId(created.hProcess);
    }
    if (reply.retiring != 0) {
      trouble_ = "its console cannot be put back: " + error_text(reply.error);
      return std::nullopt;
    }
    usable_ = true;
    return reply.error;
  }

  const std::string& trouble() const noexcept { return trouble_; }

  // Whether the next run may use the launcher: it served its last request, it still runs, and
  // nothing else runs in its job.
  bool reusable() const noexcept {
    if (!usable_ || ::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) return false;
    try {
      std::string trouble;
      const std::vector<std::string> others =
          running_in_job(job_.get(), ::GetProcessId(process_.get()), trouble);
      return others.empty() && trouble.empty();
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  [[noreturn]] static void fail_to_start(DWORD error, std::string_view what) {
    throw ProcessError(RunEnd::not_started,
                       "the run launcher: " + std::string(what) + ": " + error_text(error));
  }

  // Creates the launcher suspended, on a console of its own without a window, which the tools it
  // starts share; tried again after ERROR_INTERNAL_ERROR (start_attempts).
  static PROCESS_INFORMATION create_process(const std::wstring& program, std::wstring& command_line,
                                            STARTUPINFOEXW& startup) {
    PROCESS_INFORMATION created{};
    for (int attempt = 1;; ++attempt) {
      DWORD error = ERROR_SUCCESS;
      {
        const std::lock_guard<std::mutex> hold(creation_lock());
        if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                                  CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup.StartupInfo, &created)) {
          error = ::GetLastError();
        }
      }
      if (error == ERROR_SUCCESS) return created;
      if (error != ERROR_INTERNAL_ERROR || attempt == start_attempts) {
        fail_to_start(error, utf16_to_utf8(program));
      }
      ::Sleep(start_retry_pause_ms);
    }
  }

  // The launcher did not answer: the run's time limit passed, or the launcher failed.
  static std::optional<DWORD> lost(std::optional<Clock::time_point> deadline) {
    if (passed(deadline)) throw ProcessError(RunEnd::time_limit, "time limit reached");
    return std::nullopt;
  }

  std::optional<DWORD> failed(std::string_view what, DWORD error) {
    trouble_ = std::string(what) + ": " + error_text(error);
    return std::nullopt;
  }

  // Moves a handle of the launcher's to the suite; null when it cannot.
  HANDLE take(std::uint64_t value) const noexcept {
    HANDLE taken = nullptr;
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    if (!::DuplicateHandle(process_.get(), handle, ::GetCurrentProcess(), &taken, 0, FALSE,
                           DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
      return nullptr;
    }
    return taken;
  }

  static std::string handle_text(HANDLE handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
  }

  Handle job_;
  Handle process_;
  Handle quiet_;
  std::unique_ptr<LauncherPipe> requests_;
  std::unique_ptr<LauncherPipe> replies_;
  std::string trouble_;
  bool ready_ = false;
  bool usable_ = true;
};

// The launchers no run uses at the moment. Never released: at the suite's exit the system closes
// their jobs, which ends them.
class LauncherPool {
 public:
  std::unique_ptr<RunLauncher> take() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        std::unique_ptr<RunLauncher> launcher = std::move(idle_.back());
        idle_.pop_back();
        return launcher;
      }
    }
    return std::make_unique<RunLauncher>();
  }

  // Keeps a launcher that may serve again; any other ends here.
  void give_back(std::unique_ptr<RunLauncher> launcher) noexcept {
    if (!launcher || !launcher->reusable()) return;
    const std::lock_guard<std::mutex> hold(lock_);
    try {
      idle_.push_back(std::move(launcher));
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<RunLauncher>> idle_;
};

LauncherPool& launcher_pool() {
  static auto* const pool = new LauncherPool;
  return *pool;
}

// A launcher for the length of one run, given back when the run has ended.
class LauncherLease {
 public:
  LauncherLease() : launcher_(launcher_pool().take()) {}
  LauncherLease(const LauncherLease&) = delete;
  LauncherLease& operator=(const LauncherLease&) = delete;
  ~LauncherLease() { launcher_pool().give_back(std::move(launcher_)); }

  RunLauncher& get() noexcept { return *launcher_; }
  // Ends the launcher in use, which failed, and starts a fresh one.
  void replace() {
    launcher_.reset();
    launcher_ = std::make_unique<RunLauncher>();
  }

 private:
  std::unique_ptr<RunLauncher> launcher_;
};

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
std::optional<DWORD> create_suspended(RunLauncher& launcher, const ProcessSpec& request,
                                      const std::wstring& command_line,
                                      const std::wstring& environment,
                                      std::optional<Clock::time_point> deadline, Created& created) {
  Pipe input = make_pipe(Flow::to_child);
  Pipe output = make_pipe(Flow::from_child);
  Pipe errors = make_pipe(Flow::from_child);
  const std::optional<DWORD> error =
      launcher.create(request.program.native(), command_line, environment,
                      {input.child_end.get(), output.child_end.get(), errors.child_end.get()},
                      deadline, created.process);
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
        create_suspended(launcher.get(), request, command_line, environment, deadline, created);
    if (!error) {
      if (replaced) {
        throw ProcessError(RunEnd::not_started, "the run launcher: " + launcher.get().trouble());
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
    ::Sleep(start_retry_pause_ms);
  }
  Handle process(created.process.hProcess);
  const Handle thread(created.process.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    // Suspended, it has run nothing; if it cannot be ended, the report says so.
    const bool ended = ::TerminateProcess(process.get(), 1) &&
                       ::WaitForSingleObject(process.get(), job_end_grace_ms) == WAIT_OBJECT_0;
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

      std::array<HANDLE, 4> events{interruption().event};
      DWORD count = events[0] != nullptr ? 1 : 0;
      for (const OverlappedEnd* end :
           {static_cast<const OverlappedEnd*>(&input), static_cast<const OverlappedEnd*>(&output),
            static_cast<const OverlappedEnd*>(&errors)}) {
        if (end->pending()) events[count++] = end->event();
      }
      if (count == 0 || (count == 1 && events[0] != nullptr)) continue;

      const DWORD woke =
          ::WaitForMultipleObjects(count, events.data(), FALSE, wait_timeout(deadline));
      if (woke == WAIT_FAILED) throw_last_error(RunEnd::output_failed, "wait for the pipes");
      if (woke == WAIT_TIMEOUT) continue;
      if (input.completed()) input.finish();
      if (output.completed()) {
        output.finish(result.stdout_bytes, request.output_limit, RunEnd::stdout_limit,
                      "standard output");
      }
      if (errors.completed()) {
        errors.finish(result.stderr_bytes, request.output_limit, RunEnd::stderr_limit,
                      "standard error");
      }
    }

    for (;;) {
      const DWORD waited = wait_or_interruption(job.process(), wait_timeout(deadline));
      if (waited == WAIT_OBJECT_0) break;
      if (waited != WAIT_TIMEOUT) throw_last_error(RunEnd::wait_failed, "wait");
      if (passed(deadline)) throw ProcessError(RunEnd::time_limit, "time limit reached");
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(job.process(), &exit_code)) {
      throw_last_error(RunEnd::wait_failed, "exit code");
    }
    result.exit_code = static_cast<std::int32_t>(exit_code);
    result.aftermath.outlived = job.end();
    return result;
  } catch (ProcessError& error) {
    // The job ends here, with the pipes let go; the error keeps what the child said, and names
    // what the run may have left running.
    Aftermath aftermath = error.aftermath();
    std::string left = job.end();
    if (aftermath.outlived.empty()) aftermath.outlived = std::move(left);
    error.set_aftermath(std::move(aftermath));
    error.set_stderr_bytes(std::move(result.stderr_bytes));
    throw;
  }
}

}  // namespace hook_chain
