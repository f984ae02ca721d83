#include "api_windows.hpp"
// CommandLineToArgvW; after windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "echo_child_system.hpp"
#include "wide_text.hpp"

namespace echo_child {
namespace {

[[noreturn]] void fail(std::string_view what) {
  write_all(Stream::errors, "echo_child: " + std::string(what) + "\n");
  std::_Exit(status_usage);
}

}  // namespace

// What CommandLineToArgvW reads from the command line, which is how the reference tool reads it.
std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) fail("cannot read the command line");
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) {
    result.push_back(hook_chain::utf16_to_utf8(std::wstring_view(wide[i])));
  }
  ::LocalFree(wide);
  return result;
}

long read_input(char* buffer, std::size_t size) {
  DWORD count = 0;
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, wanted, &count, nullptr)) {
    return static_cast<long>(count);
  }
  // The writer closed its end: the input has ended.
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

void write_all(Stream stream, std::string_view bytes) {
  const HANDLE handle =
      ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(handle, bytes.data(), wanted, &count, nullptr) || count == 0) {
      std::_Exit(status_usage);
    }
    bytes.remove_prefix(count);
  }
}

void close_input() {
  ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
  ::SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);
}

void close_output() {
  for (const DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    ::CloseHandle(::GetStdHandle(stream));
    ::SetStdHandle(stream, INVALID_HANDLE_VALUE);
  }
}

std::FILE* open_for_append(const std::string& path) {
  return ::_wfopen(hook_chain::utf8_to_utf16<std::wstring>(path).c_str(), L"a");
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

namespace {

// Starts a copy of this program that only sleeps, handed this program's standard output and
// error when `inherit_streams`, and returns its process id.
std::uint32_t start_sleeping_copy(long pause_ms, bool inherit_streams, DWORD flags) {
  std::vector<wchar_t> program(32768);
  const DWORD length =
      ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  if (length == 0 || length >= program.size()) fail("cannot name this program");
  const std::wstring mode = L"sleep=" + std::to_wstring(pause_ms);
  if (!::SetEnvironmentVariableW(L"ECHO_CHILD_MODE", mode.c_str())) fail("cannot set the mode");
  std::wstring command_line = L"\"" + std::wstring(program.data(), length) + L"\"";
  // Standard handles named explicitly, none without inheritance: Wine hands a child the
  // parent's standard handles when none are named, even without inheritance.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (inherit_streams) {
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.data(), command_line.data(), nullptr, nullptr,
                        inherit_streams ? TRUE : FALSE, flags, nullptr, nullptr, &startup,
                        &started)) {
    fail("cannot start the copy");
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
}

}  // namespace

// The copy inherits this program's standard output and error and only sleeps.
std::uint32_t start_grandchild(long pause_ms) { return start_sleeping_copy(pause_ms, true, 0); }

std::uint32_t start_helper(long pause_ms, bool own_session) {
  // Attached to this program's console, as a helper is unless it asks otherwise: it holds none of
  // the run's streams, and the run ends with the child.
  return start_sleeping_copy(pause_ms, false, own_session ? CREATE_NEW_PROCESS_GROUP : 0);
}

namespace {

// The name of the pipe (or file) behind a standard handle, as the system gives it: for a pipe,
// "\\<name>" without the "\\.\\pipe" before it; "" when there is none.
std::string stream_name(DWORD which) {
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 1024 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!::GetFileInformationByHandleEx(::GetStdHandle(which), FileNameInfo, info,
                                      static_cast<DWORD>(buffer.size()))) {
    return "";
  }
  return hook_chain::utf16_to_utf8(
      std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

}  // namespace

// The names of the pipes behind the standard streams, and the processes attached to the console
// this program has, if any.
void report_start_state(nlohmann::json& report) {
  report["stream_names"] = {stream_name(STD_INPUT_HANDLE), stream_name(STD_OUTPUT_HANDLE),
                            stream_name(STD_ERROR_HANDLE)};
  std::vector<DWORD> attached(64);
  const DWORD count = ::GetConsoleProcessList(attached.data(), static_cast<DWORD>(attached.size()));
  attached.resize(std::min<std::size_t>(count, attached.size()));
  report["console_processes"] = attached;
  // What the console holds for the program: input waiting to be read, and its output code page
  // (0 without a console).
  DWORD waiting = 0;
  const HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (input != INVALID_HANDLE_VALUE) {
    if (!::GetNumberOfConsoleInputEvents(input, &waiting)) waiting = 0;
    ::CloseHandle(input);
  }
  report["console_input_events"] = waiting;
  report["console_output_code_page"] = ::GetConsoleOutputCP();
}

void raise_signal(int) { fail("there are no signals to raise here"); }

void start_chain(long, const std::string&) { fail("no process chains here"); }

std::uint32_t start_lone_thread(long) { fail("no lone threads here"); }

// The console stands in for the terminal: the tool pushes a line into its input, which the next
// program to read the console would take as typed, and changes its output code page.
void use_terminal() {
  const HANDLE input =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    write_all(Stream::errors, "CONIN$: Windows error " + std::to_string(::GetLastError()) + "\n");
    return;
  }
  std::vector<INPUT_RECORD> keys;
  for (const wchar_t c : std::wstring_view(L"echo INJECTED\r")) {
    INPUT_RECORD key{};
    key.EventType = KEY_EVENT;
    key.Event.KeyEvent.bKeyDown = TRUE;
    key.Event.KeyEvent.wRepeatCount = 1;
    key.Event.KeyEvent.uChar.UnicodeChar = c;
    keys.push_back(key);
  }
  DWORD written = 0;
  if (!::WriteConsoleInputW(input, keys.data(), static_cast<DWORD>(keys.size()), &written)) {
    write_all(Stream::errors,
              "WriteConsoleInput: Windows error " + std::to_string(::GetLastError()) + "\n");
  }
  ::CloseHandle(input);
  if (!::SetConsoleOutputCP(::GetConsoleOutputCP() == 850 ? 437 : 850)) {
    write_all(Stream::errors,
              "SetConsoleOutputCP: Windows error " + std::to_string(::GetLastError()) + "\n");
  }
}

void crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::_Exit(status_usage);
}

}  // namespace echo_child
