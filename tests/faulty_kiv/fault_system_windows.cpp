/*
 * Carries out process-level misbehaviour through the Win32 API: ending or hanging the process,
 * leaving processes behind, reaching the suite and planting long folder chains. Background
 * processes are copies of this same executable, started with a marker argument that main
 * recognises and hands to the matching run function, which sleeps or works and then exits without
 * returning. Failures surface as exceptions, which main turns into a message and status 125.
 * Process handles are closed right after a start, so callers keep just the process id.
 */
#include <io.h>
#include <process.h>
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fault_system.hpp"
#include "kiv/io.hpp"
#include "kiv/paths.hpp"

namespace faulty_kiv {

namespace {

// Reads the calling thread's last error code, which a later Windows call may overwrite, so it
// belongs directly after the call that failed.
std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Sole owner of a Windows handle; copying is deleted because two owners would close it twice. The
// destructor skips both failure values, since CreateFileW reports INVALID_HANDLE_VALUE and
// OpenProcess reports null.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::wstring own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) throw last_error("GetModuleFileNameW");
    // A result equal to the buffer size means the path was cut off. With a 300-character path, the
    // first call fills all 260 and returns 260, so the buffer doubles to 520; the next returns 300
    // and the string shrinks to that.
    if (size < path.size()) {
      path.resize(size);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

void append_line(const std::filesystem::path& file, std::string_view line) {
  // Append access without general write access puts each write at the end of the file, and the
  // read right is there for LockFileEx. Sharing everything lets other runs open the file
  // meanwhile.
  const Handle handle(::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    throw last_error("cannot append to " + kiv::utf8_of(file));
  }
  // Runs of several cases append at once, and Wine does not keep appends from different
  // processes apart: the lock keeps every line whole. Closing the handle releases it.
  OVERLAPPED whole{};
  // The range starts at offset 0 and reaches far past the end, so it also covers bytes not yet
  // appended. Without the fail-immediately flag, the call waits for its turn.
  if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    throw last_error("cannot lock " + kiv::utf8_of(file));
  }
  const std::string text = std::string(line) + "\n";
  DWORD written = 0;
  if (!::WriteFile(handle.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    throw last_error("cannot append to " + kiv::utf8_of(file));
  }
}

void sleep_forever() {
  for (;;) ::Sleep(INFINITE);
}

void end_killed() {
  ::TerminateProcess(::GetCurrentProcess(), 1);
  // Keeps control from returning: callers such as killed return int but have no return statement
  // after this call.
  for (;;) ::Sleep(INFINITE);
}

void end_by_crash() {
  // No error box and no debugger: the process ends with the exception's code.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  for (;;) ::Sleep(INFINITE);
}

// A new process of this program, handed a copy of this process's standard output.
int start_background_holding_stdout() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE inheritable = nullptr;
  // TRUE makes the duplicate inheritable, whatever the original handle was. Since the child holds
  // it, a reader waiting for end of file on this output waits until the child exits too.
  if (!::DuplicateHandle(::GetCurrentProcess(), output, ::GetCurrentProcess(), &inheritable, 0,
                         TRUE, DUPLICATE_SAME_ACCESS)) {
    throw last_error("DuplicateHandle");
  }
  const Handle copy(inheritable);
  const std::wstring program = own_program();
  // CreateProcessW may write into its command line, hence a mutable string. The quotes keep a
  // program path with spaces in one argument.
  std::wstring command_line = L"\"" + program + L"\" " +
                              std::wstring(background_argument.begin(), background_argument.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = copy.get();
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
    throw last_error("CreateProcessW");
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(process.dwProcessId);
}

void run_background() {
  ::Sleep(300 * 1000);
  ::ExitProcess(0);
}

// A new process of this program that inherits no handle at all.
int start_late_helper(const std::filesystem::path& folder, bool own_session) {
  if (own_session) throw std::runtime_error("Windows has no sessions to start a helper in");
  const std::wstring program = own_program();
  // The folder is quoted as well, because main accepts the helper call only with exactly two
  // arguments.
  std::wstring command_line =
      L"\"" + program + L"\" " +
      std::wstring(late_helper_argument.begin(), late_helper_argument.end()) + L" \"" +
      folder.wstring() + L"\"";
  // No standard handles, named as such: Wine hands a child the parent's standard handles when
  // none are named, even without inheritance. No console either, as a background helper of a real
  // tool would have none.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    throw last_error("CreateProcessW");
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(process.dwProcessId);
}

void run_late_helper(const std::filesystem::path& folder) {
  ::Sleep(1000);
  // main calls this outside its try block, so an escaping exception would terminate the process.
  // Swallowed, a failed write still leaves the helper alive for its five minutes.
  try {
    std::filesystem::create_directories(folder);
    kiv::write_file_atomic(folder / "note.txt", "written after the tool exited\n");
  } catch (const std::exception&) {
  }
  ::Sleep(300 * 1000);
  ::ExitProcess(0);
}

void change_to_root_folder() {
  // A lone backslash is the root of the current drive, so the drive stays the same.
  if (!::SetCurrentDirectoryW(L"\\")) throw last_error("cannot change to the root folder");
}

void make_folder_chain(const std::filesystem::path& top, int depth, std::size_t name_length) {
  const std::wstring name(name_length, L'd');
  std::wstring path = std::filesystem::absolute(top).wstring();
  for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
  path = L"\\\\?\\" + path;
  for (int level = 0; level < depth; ++level) {
    path += L"\\" + name;
    // Creates one level per call, so top must exist beforehand. A depth of 15 with 200-letter
    // names adds 15 * 201 = 3015 characters.
    if (!::CreateDirectoryW(path.c_str(), nullptr)) throw last_error("cannot make a folder chain");
  }
}

void close_standard_input() { ::_close(0); }

void make_fifo(const std::filesystem::path&) {
  throw std::runtime_error("Windows has no FIFOs in its file systems");
}

// Thrown after the work in work_and_signal_parent: what the command changed on disk stays, but its
// captured output is not printed.
void signal_parent(std::string_view) { throw std::runtime_error("Windows has no signals"); }

void start_storm(std::chrono::milliseconds) { throw std::runtime_error("POSIX only"); }

void start_relay_storm(std::chrono::milliseconds, int) { throw std::runtime_error("POSIX only"); }

int start_lone_thread() { throw std::runtime_error("Linux only"); }

void lower_limits_of_parent_and_its_siblings() { throw std::runtime_error("POSIX only"); }

std::string what_is_open_of(int) { throw std::runtime_error("POSIX only"); }

void lower_descriptor_limit_of(int) { throw std::runtime_error("POSIX only"); }

int start_unkillable(const std::filesystem::path&) { throw std::runtime_error("POSIX only"); }

void stop_siblings_of_parent() { throw std::runtime_error("POSIX only"); }

void stop_parent_and_kill_its_parent() { throw std::runtime_error("POSIX only"); }

int parent_process_id() { throw std::runtime_error("POSIX only"); }

namespace {

// The suite: this process's parent, or its parent's parent when the parent is the suite's run
// launcher.
DWORD suite_process_id() {
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) throw last_error("CreateToolhelp32Snapshot");
  std::vector<PROCESSENTRY32W> entries;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    entries.push_back(entry);
  }
  // The returned pointers stay valid because entries no longer grows.
  const auto find = [&](DWORD id) -> const PROCESSENTRY32W* {
    for (const PROCESSENTRY32W& listed : entries) {
      if (listed.th32ProcessID == id) return &listed;
    }
    return nullptr;
  };
  const PROCESSENTRY32W* self = find(::GetCurrentProcessId());
  if (self == nullptr) throw std::runtime_error("this process is not in the process list");
  const PROCESSENTRY32W* parent = find(self->th32ParentProcessID);
  // If suite 100 starts launcher 200, which starts this process as 300, the result is 100. A
  // parent that has already exited is not listed, and its recorded id is returned as it is.
  if (parent != nullptr &&
      std::wstring_view(parent->szExeFile).ends_with(L"hook_chain_run_launcher.exe")) {
    return parent->th32ParentProcessID;
  }
  return self->th32ParentProcessID;
}

}  // namespace

void end_parent_with_status_0() {
  const Handle parent(::OpenProcess(PROCESS_TERMINATE, FALSE, suite_process_id()));
  if (parent.get() == nullptr) throw last_error("OpenProcess");
  // The exit code 0 makes the forced end look like success to whoever waits for that process.
  if (!::TerminateProcess(parent.get(), 0)) throw last_error("TerminateProcess");
}

void hold_parent_pipe_names(unsigned long hold_ms) {
  const std::wstring prefix =
      L"\\\\.\\pipe\\hook_chain-" + std::to_wstring(suite_process_id()) + L"-";
  std::vector<HANDLE> held;
  for (int n = 0; n < 3000; ++n) {
    // The first-instance flag makes creation fail for a name already in use; such names are
    // skipped.
    const HANDLE pipe = ::CreateNamedPipeW((prefix + std::to_wstring(n)).c_str(),
                                           PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) held.push_back(pipe);
  }
  ::Sleep(hold_ms);
  for (const HANDLE pipe : held) ::CloseHandle(pipe);
}

namespace {

void start_relay_step(const std::filesystem::path& tick_file, unsigned long long until) {
  const std::wstring program = own_program();
  std::wstring command_line = L"\"" + program + L"\" " +
                              std::wstring(relay_argument.begin(), relay_argument.end()) + L" \"" +
                              tick_file.wstring() + L"\" " + std::to_wstring(until);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    throw last_error("CreateProcessW");
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace

void start_relay(const std::filesystem::path& tick_file, unsigned long seconds) {
  // The deadline is an absolute tick count, comparable between processes because it counts from
  // system start. At tick 5,000,000, 20 seconds give 5,020,000. ULL keeps the product in 64 bits,
  // as unsigned long has 32 on Windows.
  start_relay_step(tick_file, ::GetTickCount64() + seconds * 1000ULL);
}

void run_relay(const std::filesystem::path& tick_file, unsigned long long until) {
  try {
    // Each step leaves one empty line, even the last, which finds the deadline passed and starts
    // no successor. A failed append also ends the relay.
    append_line(tick_file, "");
    if (::GetTickCount64() < until) start_relay_step(tick_file, until);
  } catch (const std::exception&) {
  }
  ::ExitProcess(0);
}

// Group 0 addresses every process sharing the console, this one included; the pause gives the
// event time to arrive before the work starts.
void send_ctrl_c_to_console() {
  // Without a console to send it to, the call fails: nothing to do then.
  if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) ::Sleep(500);
}

}  // namespace faulty_kiv
