#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>
// CommandLineToArgvW; after windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>

#include "kiv/system.hpp"

namespace kiv::system {

namespace {

std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
  }
  return out;
}

std::wstring wide_of(const char* text) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  out.pop_back();  // the terminating NUL
  return out;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return EISDIR;
    default:
      return EIO;
  }
}

// Opens path through CreateFileW and hands the handle to the C runtime. Other processes may
// read, write, rename and delete the file meanwhile, as on POSIX; the handle is not inherited
// by child processes.
int open_file(const std::filesystem::path& path, DWORD access, DWORD disposition, int mode) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_of(::GetLastError());
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), mode | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

// C runtime calls given a descriptor that is not open return an error instead of ending the
// process.
void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                              std::uintptr_t) {}

struct LocalFreer {
  void operator()(wchar_t** block) const noexcept { ::LocalFree(block); }
};

}  // namespace

void prepare_process() {
  ::_set_invalid_parameter_handler(ignore_invalid_parameter);
  for (const int fd : {kStdin, kStdout, kStderr}) ::_setmode(fd, _O_BINARY);
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> list(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> args;
  if (!list) return args;
  for (int i = 0; i < count; ++i) args.push_back(utf8_of(list.get()[i]));
  return args;
}

std::string env_value(const char* name) {
  const std::wstring wide_name = wide_of(name);
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (size == 0) return {};  // unset, or set to the empty string
    if (size < value.size()) {
      value.resize(size);
      return utf8_of(value);
    }
    value.resize(size);  // too small: size counts the terminating NUL
  }
}

int open_read(const std::filesystem::path& path) {
  return open_file(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
}

int open_create(const std::filesystem::path& path) {
  return open_file(path, GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY);
}

int create_temp_beside(const std::filesystem::path& target, std::filesystem::path& created) {
  static constexpr std::wstring_view kLetters =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = target.native() + L".tmp-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    const int fd = open_file(name, GENERIC_WRITE, CREATE_NEW, _O_WRONLY);
    if (fd >= 0) {
      created = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

long read_some(int fd, void* buffer, std::size_t size) {
  return ::_read(fd, buffer, static_cast<unsigned>(size < INT_MAX ? size : INT_MAX));
}

long write_some(int fd, const void* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size < INT_MAX ? size : INT_MAX));
}

void close_fd(int fd) { ::_close(fd); }

bool replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  errno = errno_of(::GetLastError());
  return false;
}

}  // namespace kiv::system
