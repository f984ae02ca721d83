// The run launcher: a program the suite starts once for a run of jobs, with a console of its own
// that has no window, and that then starts the tools of those runs one at a time. A process takes
// its console from the process that creates it, so every tool started here shares the launcher's
// console instead of getting one of its own, which Windows and Wine make at a cost for every
// start (a console host process), and nothing a tool does on it reaches the reader's console.
//
// Each tool is created suspended with only its three standard streams inherited; the suite then
// takes its process and thread handles, puts it in the run's job and lets it run. Between two
// starts the launcher puts the console back as it found it, so a tool cannot leave input behind
// for the next one to read, or change its code pages or modes. Console events (Ctrl-C, Ctrl-Break,
// close) sent by a tool to everything attached to the console are ignored here.
//
// The suite names the launcher's request and reply pipes on its command line, after
// run_launcher_argument; its standard streams are left to the console. The protocol is in
// run_launcher_windows.hpp. The launcher exits when the suite closes its
// requests, on a request it cannot read, and after a reply that says it is retiring.
#include "tool/run_launcher_windows.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_windows.hpp"

namespace {

using hook_chain::launch_request_chars_limit;
using hook_chain::launch_request_magic;
using hook_chain::LaunchReply;
using hook_chain::LaunchRequest;

bool read_exactly(HANDLE from, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    DWORD got = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 16));
    if (!::ReadFile(from, bytes, chunk, &got, nullptr) || got == 0) return false;
    bytes += got;
    size -= got;
  }
  return true;
}

bool write_exactly(HANDLE to, const void* data, DWORD size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD put = 0;
    if (!::WriteFile(to, bytes, size, &put, nullptr) || put == 0) return false;
    bytes += put;
    size -= put;
  }
  return true;
}

BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// The console as the launcher found it, which every tool starts with.
struct Console {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;  // the screen buffer that was active
  UINT input_code_page = 0;
  UINT output_code_page = 0;
  DWORD input_mode = 0;
  DWORD output_mode = 0;
};

HANDLE open_console_file(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

bool read_console(Console& console) {
  console.input = open_console_file(L"CONIN$");
  console.output = open_console_file(L"CONOUT$");
  console.input_code_page = ::GetConsoleCP();
  console.output_code_page = ::GetConsoleOutputCP();
  return console.input != INVALID_HANDLE_VALUE && console.output != INVALID_HANDLE_VALUE &&
         console.input_code_page != 0 && console.output_code_page != 0 &&
         ::GetConsoleMode(console.input, &console.input_mode) &&
         ::GetConsoleMode(console.output, &console.output_mode);
}

// Drops input a tool left in the console (a tool can write input events as well as read them)
// and puts back the code pages, the modes and the active screen buffer.
bool reset_console(const Console& console) {
  return ::FlushConsoleInputBuffer(console.input) && ::SetConsoleCP(console.input_code_page) &&
         ::SetConsoleOutputCP(console.output_code_page) &&
         ::SetConsoleMode(console.input, console.input_mode) &&
         ::SetConsoleMode(console.output, console.output_mode) &&
         ::SetConsoleActiveScreenBuffer(console.output);
}

// Creates the child suspended, inheriting only `streams`, in a process group of its own on the
// launcher's console. Returns ERROR_SUCCESS or the error that refused it.
DWORD create_child(const std::wstring& program, std::wstring& command_line,
                   std::wstring& environment, HANDLE (&streams)[3], PROCESS_INFORMATION& created) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return ::GetLastError();
  DWORD error = ERROR_SUCCESS;
  if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams,
                                  sizeof streams, nullptr, nullptr)) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];
    startup.lpAttributeList = list;
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP,
                          environment.data(), nullptr, &startup.StartupInfo, &created)) {
      error = ::GetLastError();
    }
  } else {
    error = ::GetLastError();
  }
  ::DeleteProcThreadAttributeList(list);
  return error;
}

bool read_text(HANDLE from, std::wstring& text, std::uint32_t chars) {
  text.assign(chars, L'\0');
  return read_exactly(from, text.data(), std::size_t{chars} * sizeof(wchar_t));
}

HANDLE handle_from(std::uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

std::uint64_t value_of(HANDLE handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// A handle value given in decimal on the command line.
bool read_handle(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value != 0;
}

// Serves requests until the suite lets go. Returns the launcher's exit status.
int serve(HANDLE requests, HANDLE replies, const Console& console) {
  for (;;) {
    LaunchRequest request;
    if (!read_exactly(requests, &request, sizeof request)) return 0;
    const std::uint64_t chars = std::uint64_t{request.program_chars} + request.command_line_chars +
                                request.environment_chars;
    if (request.magic != launch_request_magic || chars > launch_request_chars_limit ||
        request.program_chars == 0) {
      return 5;
    }
    std::wstring program;
    std::wstring command_line;
    std::wstring environment;
    if (!read_text(requests, program, request.program_chars) ||
        !read_text(requests, command_line, request.command_line_chars) ||
        !read_text(requests, environment, request.environment_chars)) {
      return 5;
    }
    HANDLE streams[3] = {handle_from(request.streams[0]), handle_from(request.streams[1]),
                         handle_from(request.streams[2])};
    LaunchReply reply;
    if (!reset_console(console)) {
      reply.error = ::GetLastError();
      reply.retiring = 1;
    } else {
      PROCESS_INFORMATION created{};
      reply.error = create_child(program, command_line, environment, streams, created);
      reply.process = value_of(created.hProcess);
      reply.thread = value_of(created.hThread);
    }
    // Only the child may hold its streams: a copy left here would keep its output open.
    for (const HANDLE stream : streams) {
      if (!::CloseHandle(stream)) reply.retiring = 1;
    }
    if (!write_exactly(replies, &reply, sizeof reply)) return 6;
    if (reply.retiring != 0) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t requests = 0;
  std::uint64_t replies = 0;
  if (argc != 4 || std::strcmp(argv[1], hook_chain::run_launcher_argument) != 0 ||
      !read_handle(argv[2], requests) || !read_handle(argv[3], replies)) {
    std::fputs(
        "hook_chain_run_launcher: starts the tool runs of hook_chain, which starts it; it is not "
        "run by hand\n",
        stderr);
    return 2;
  }
  // A tool that cannot be loaded (a DLL it needs is missing) must end at once with its status
  // instead of waiting behind the system's error dialog; a child inherits its creator's mode.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS);
  if (!::SetConsoleCtrlHandler(ignore_console_event, TRUE)) return 3;
  Console console;
  if (!read_console(console)) return 4;
  if (!write_exactly(handle_from(replies), &hook_chain::launcher_ready,
                     sizeof hook_chain::launcher_ready)) {
    return 6;
  }
  return serve(handle_from(requests), handle_from(replies), console);
}
