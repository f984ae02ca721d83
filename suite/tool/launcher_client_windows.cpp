#include "tool/launcher_client_windows.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "tool/command_line.hpp"
#include "tool/job_windows.hpp"
#include "tool/pipes_windows.hpp"
#include "tool/process_guard.hpp"
#include "tool/run_launcher_windows.hpp"
#include "tool/run_platform.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

// The handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) hands a child only the handles it names,
// whatever else is inheritable at that moment, on Windows and under Wine alike
// (ProcessWindows.ChildrenStartedTogetherInheritOnlyTheirOwnPipeEnds), so a launcher's pipes and
// attribute list are made while other runs start theirs. Only the suite's CreateProcessW calls
// take turns. Under Wine, a suite whose runs made them at once was seen to end in the middle of
// its run with "wine client error:634: write: Bad file descriptor", its link to the Wine server
// broken; Wine's CreateProcessW forks the child's Unix process while the socket it made for that
// child is open and survives an exec, so children started at the same moment also hold each
// other's sockets. Under Wine a call returns only once the child is loaded, yet taking turns costs
// no measurable time there (bench/wine_run): the one Wine server, which every process's system
// calls go through, bounds a parallel run. On Windows a call returns long before its child runs.
std::mutex& creation_lock() {
  static std::mutex lock;
  return lock;
}

// The attribute list that limits inheritance to the handles given.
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

// Beside the running program, where a suite copied to another machine finds it, or else where the
// build put it.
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

// The suite's end of one of the launcher's two pipes, moving whole messages. Each wait ends when
// the bytes have moved, when the launcher ends, at the run's deadline, or when the runs are
// interrupted; a launcher that is only slow is waited for.
class LauncherPipe : public OverlappedEnd {
 public:
  LauncherPipe(Handle pipe, HANDLE launcher)
      : OverlappedEnd(std::move(pipe)), launcher_(launcher) {}

  // Moves `size` bytes to the launcher (`out`) or from it. Returns "" or what went wrong.
  std::string move(void* data, std::size_t size, bool out,
                   std::optional<Clock::time_point> deadline, HANDLE wake) {
    for (auto* bytes = static_cast<char*>(data); size > 0;) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, buffer_size));
      if (out) std::copy_n(bytes, chunk, buffer());
      DWORD done = 0;
      std::string trouble = transfer(done, deadline, wake, [&](HANDLE pipe, OVERLAPPED* io) {
        return out ? ::WriteFile(pipe, buffer(), chunk, nullptr, io)
                   : ::ReadFile(pipe, buffer(), chunk, nullptr, io);
      });
      if (!trouble.empty()) return trouble;
      if (!out) std::copy_n(buffer(), done, bytes);
      bytes += done;
      size -= done;
    }
    return {};
  }

 private:
  template <class Operation>
  std::string transfer(DWORD& done, std::optional<Clock::time_point> deadline, HANDLE wake,
                       Operation operation) {
    DWORD error = begin(operation);
    if (error != 0) return error_text(error);
    const std::array<HANDLE, 3> handles{event(), launcher_, wake};
    for (;;) {
      const DWORD timeout = deadline ? wait_ms(*deadline - Clock::now()) : INFINITE;
      const DWORD woke =
          ::WaitForMultipleObjects(wake != nullptr ? 3 : 2, handles.data(), FALSE, timeout);
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_TIMEOUT && !run_platform::passed(deadline)) continue;
      // A wake without the interrupt's mark is taken back.
      if (woke == WAIT_OBJECT_0 + 2 && !run_platform::runs_interrupted()) {
        ::ResetEvent(wake);
        continue;
      }
      const DWORD wait_error = ::GetLastError();
      close();
      run_platform::throw_if_interrupted();
      if (woke == WAIT_OBJECT_0 + 1) return "it ended";
      if (woke == WAIT_TIMEOUT) run_platform::throw_time_limit();
      return "wait: " + error_text(wait_error);
    }
    error = end(done);
    if (error != 0) return error_text(error);
    if (done == 0) return "no bytes moved";
    return {};
  }

  HANDLE launcher_;
};

std::string handle_text(HANDLE handle) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

[[noreturn]] void fail_to_start(DWORD error, std::string_view what) {
  throw ProcessError(RunEnd::not_started,
                     "the run launcher: " + std::string(what) + ": " + error_text(error));
}

// Creates the launcher suspended, on a console of its own without a window, which the tools it
// starts share; tried again after ERROR_INTERNAL_ERROR (start_attempts).
PROCESS_INFORMATION create_launcher(const std::wstring& program, std::wstring& command_line,
                                    STARTUPINFOEXW& startup) {
  for (int attempt = 1;; ++attempt) {
    PROCESS_INFORMATION created{};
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
    ::Sleep(wait_ms(start_retry_pause));
  }
}

}  // namespace

// One run launcher, with the job it runs in: ending the job, or letting it go, ends the launcher
// and whatever it started. A tool is created in that job and then moved into its run's own,
// which nests in it. One run at a time uses a launcher, so no two tools running at once share a
// console; it is kept for the next run only while it is alive, serves, and runs nothing else.
class RunLauncher {
 public:
  RunLauncher() {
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
    const PROCESS_INFORMATION created = create_launcher(program, command_line, startup);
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
    requests_ = std::make_unique<LauncherPipe>(std::move(requests.suite_end), process_.get());
    replies_ = std::make_unique<LauncherPipe>(std::move(replies.suite_end), process_.get());
  }
  RunLauncher(const RunLauncher&) = delete;
  RunLauncher& operator=(const RunLauncher&) = delete;

  std::optional<DWORD> create(const std::wstring& program, const std::wstring& command_line,
                              const std::wstring& environment, const std::array<HANDLE, 3>& streams,
                              std::optional<Clock::time_point> deadline, HANDLE wake,
                              PROCESS_INFORMATION& created) {
    usable_ = false;
    if (!ready_) {
      // The launcher's own start, its console's under Wine, is not the tool's time: it is waited
      // for until it says it is ready, ends or breaks its pipe, or the runs are interrupted. No
      // tool can hold it there: its access list denies its user suspending it (under Wine, which
      // lets an owner rewrite the list, a tool could, as it could suspend the suite itself).
      std::uint32_t word = 0;
      trouble_ = replies_->move(&word, sizeof word, false, std::nullopt, wake);
      if (trouble_.empty() && word != launcher_ready) trouble_ = "it did not say it was ready";
      if (!trouble_.empty()) return std::nullopt;
      ready_ = true;
      // What runs in its job now is the launcher's own: under Wine, the host of its console.
      for (const JobMember& member : running_in_job(job_.get(), 0, trouble_)) {
        own_.push_back(member.id);
      }
      if (!trouble_.empty()) return std::nullopt;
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
    trouble_ = requests_->move(message.data(), message.size(), true, deadline, wake);
    if (trouble_.empty()) trouble_ = replies_->move(&reply, sizeof reply, false, deadline, wake);
    if (!trouble_.empty()) return std::nullopt;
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
  // nothing runs in its job but what ran there when it said it was ready.
  bool reusable() const noexcept {
    if (!usable_ || ::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) return false;
    try {
      std::string trouble;
      const std::vector<JobMember> running =
          running_in_job(job_.get(), ::GetProcessId(process_.get()), trouble);
      return trouble.empty() &&
             std::all_of(running.begin(), running.end(), [&](const auto& member) {
               return std::find(own_.begin(), own_.end(), member.id) != own_.end();
             });
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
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

  Handle process_;
  Handle quiet_;
  std::unique_ptr<LauncherPipe> requests_;
  std::unique_ptr<LauncherPipe> replies_;
  std::vector<DWORD> own_;
  std::string trouble_;
  bool ready_ = false;
  bool usable_ = true;
  // Let go first: it ends the launcher before its pipes close.
  Job job_;
};

namespace {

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

  // Starts launchers until `count` wait for a run.
  void prepare(std::size_t count) {
    for (;;) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        if (idle_.size() >= count) return;
      }
      std::unique_ptr<RunLauncher> launcher = std::make_unique<RunLauncher>();
      const std::lock_guard<std::mutex> hold(lock_);
      idle_.push_back(std::move(launcher));
    }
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

}  // namespace

void prepare_launchers(std::size_t count) { launcher_pool().prepare(count); }

LauncherLease::LauncherLease() : launcher_(launcher_pool().take()) {}

LauncherLease::~LauncherLease() { launcher_pool().give_back(std::move(launcher_)); }

std::optional<DWORD> LauncherLease::create(const std::wstring& program,
                                           const std::wstring& command_line,
                                           const std::wstring& environment,
                                           const std::array<HANDLE, 3>& streams,
                                           std::optional<Clock::time_point> deadline, HANDLE wake,
                                           PROCESS_INFORMATION& created) {
  return launcher_->create(program, command_line, environment, streams, deadline, wake, created);
}

const std::string& LauncherLease::trouble() const noexcept { return launcher_->trouble(); }

void LauncherLease::replace() {
  launcher_.reset();
  launcher_ = std::make_unique<RunLauncher>();
}

}  // namespace hook_chain
