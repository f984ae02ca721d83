#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>
// CommandLineToArgvW; after windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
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

// FileRenameInfoEx and its flags (Windows 10 1607 and later), declared here because older
// MinGW-w64 headers lack them. The information is FILE_RENAME_INFO whose first member holds the
// flags.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD name_bytes;
  WCHAR name[1];
};

// How long replace_file keeps trying while the target is held open, in milliseconds.
constexpr DWORD kReplaceRetryMs = 1000;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Renames source over target with POSIX semantics: the name moves even while another process
// has the target open, and that process goes on reading the file it opened. False where the
// system or the file system does not offer it, and when the rename fails.
bool replace_with_posix_semantics(const std::filesystem::path& source,
                                  const std::filesystem::path& target) {
  std::error_code error;
  const std::filesystem::path full_target = std::filesystem::absolute(target, error);
  if (error) return false;
  const std::wstring& name = full_target.native();
  const HANDLE opened = ::CreateFileW(
      source.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  const OwnedHandle file(opened);
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  const std::size_t size = sizeof(RenameInfoEx) + name_bytes;  // room for a final NUL
  std::vector<LONGLONG> buffer((size + sizeof(LONGLONG) - 1) / sizeof(LONGLONG), 0);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->name_bytes = static_cast<DWORD>(name_bytes);
  std::memcpy(info->name, name.c_str(), name_bytes);
  return ::SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info,
                                      static_cast<DWORD>(size)) != FALSE;
}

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

std::vector<FolderEntry> list_folder(const std::filesystem::path& path, std::error_code& error) {
  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD failure = ::GetLastError();
    error = failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND
                ? std::make_error_code(std::errc::no_such_file_or_directory)
                : std::error_code(static_cast<int>(failure), std::system_category());
    return entries;
  }
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, &::FindClose);
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = found.dwFileAttributes;
    entries.push_back(FolderEntry{
        .name = std::filesystem::path(name),
        .folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
        .regular_file = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0});
  } while (::FindNextFileW(search, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) {
    error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  }
  return entries;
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
  if (replace_with_posix_semantics(source, target)) return true;
  // MoveFileExW refuses to replace a file that another process has open, even one that shares
  // it fully (a reader of the cache, a virus scanner), with access denied. Such a hold is short:
  // it tries again for about a second before it gives up.
  DWORD waited_ms = 0;
  DWORD pause_ms = 1;
  for (;;) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || waited_ms >= kReplaceRetryMs) {
      errno = errno_of(error);
      return false;
    }
    ::Sleep(pause_ms);
    waited_ms += pause_ms;
    pause_ms = pause_ms < 32 ? pause_ms * 2 : 50;
  }
}

}  // namespace kiv::system
