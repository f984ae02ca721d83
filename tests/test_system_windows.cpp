/*
 * Gives tests the Windows side of their system helpers: the process environment, whether a process
 * has ended, and which launchers this process has as children. Names and values are converted
 * between UTF-8 and UTF-16 around the wide calls. Work that needs a second user, set-user-ID
 * programs or FIFOs throws not_supported, while UnprivilegedUser does nothing and
 * runs_as_superuser gives false.
 */
#include <system_error>
#include <vector>

#include "api_windows.hpp"
// After windows.h.
#include <tlhelp32.h>

#include <string_view>

#include "test_system.hpp"
#include "wide_text.hpp"

namespace hook_chain_tests {

const char* const temporary_folder_variable = "TMP";

// As an unsigned status this is 3221225477; less 4294967296 it becomes the negative int that exit
// codes are compared with.
const int crash_exit_code = -1073741819;  // 0xC0000005

std::optional<std::string> environment_value(const std::string& name) {
  const std::wstring wide_name = hook_chain::utf8_to_utf16<std::wstring>(name);
  std::vector<wchar_t> value(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // On success the length excludes the terminating null, but for a buffer too small it includes
    // it. A value of 300 units first gives 301, the buffer grows to 301, and the next call gives
    // 300, which fits.
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    // A variable set to an empty value gives length 0 too, so the error code, cleared before the
    // call, tells it from a missing one.
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length < value.size()) {
      return hook_chain::utf16_to_utf8(std::wstring_view(value.data(), length));
    }
    value.resize(length);
  }
}

void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = hook_chain::utf8_to_utf16<std::wstring>(name);
  if (value) {
    ::SetEnvironmentVariableW(wide_name.c_str(),
                              hook_chain::utf8_to_utf16<std::wstring>(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

bool has_ended(std::uint32_t pid, std::chrono::milliseconds wait) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // An id that no process has is an invalid parameter and counts as ended; other failures, such as
  // denied access, do not.
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(wait.count()));
  ::CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

bool is_reaped(std::uint32_t pid) { return has_ended(pid, std::chrono::milliseconds(0)); }

bool runs_as_superuser() { return false; }

UnprivilegedUser::UnprivilegedUser(const std::filesystem::path&) {}

UnprivilegedUser::~UnprivilegedUser() = default;

void UnprivilegedUser::give_back() noexcept {}

void hand_to_unprivileged_user(const std::filesystem::path& tree) {
  throw std::system_error(
      std::make_error_code(std::errc::not_supported),
      "no unprivileged user to hand " + hook_chain::path_utf8(tree) + " to on Windows");
}

void become_unprivileged_user() {
  throw std::system_error(std::make_error_code(std::errc::not_supported),
                          "no unprivileged user to become on Windows");
}

void make_superuser_copy(const std::filesystem::path&, const std::filesystem::path& copy) {
  throw std::system_error(std::make_error_code(std::errc::not_supported),
                          "Windows has no set-user-ID programs: " + hook_chain::path_utf8(copy));
}

bool mounted_nosuid(const std::filesystem::path& path) {
  throw std::system_error(std::make_error_code(std::errc::not_supported),
                          "Windows has no set-user-ID programs: " + hook_chain::path_utf8(path));
}

void make_fifo(const std::filesystem::path& path) {
  throw std::system_error(std::make_error_code(std::errc::not_supported),
                          "no FIFO can be made on Windows: " + hook_chain::path_utf8(path));
}

std::vector<std::uint32_t> run_launchers() {
  std::vector<std::uint32_t> found;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    // The parent check keeps out launchers started by other processes, such as a test run in
    // parallel.
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() &&
        std::wstring_view(entry.szExeFile).ends_with(L"hook_chain_run_launcher.exe")) {
      found.push_back(entry.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

}  // namespace hook_chain_tests
