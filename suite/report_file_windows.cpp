#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "api_windows.hpp"
#include "report_file.hpp"
#include "report_file_common.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

std::string error_text(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~FileHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes now; 0 or the error of the close.
  DWORD close() noexcept {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return ::CloseHandle(handle) ? 0 : ::GetLastError();
  }

 private:
  HANDLE handle_;
};

// The partial file, removed again unless it took the report's place.
class PartialEntry {
 public:
  explicit PartialEntry(fs::path path) : path_(std::move(path)) {}
  ~PartialEntry() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  PartialEntry(const PartialEntry&) = delete;
  PartialEntry& operator=(const PartialEntry&) = delete;

  void keep() noexcept { path_.clear(); }

 private:
  fs::path path_;
};

bool write_all(HANDLE file, std::string_view text, DWORD& error) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr)) {
      error = ::GetLastError();
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::string unreplaceable_entry(const fs::path& path) {
  // The attributes of the entry itself: a reparse point (a symbolic link, a junction) is not
  // followed by GetFileAttributesW.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return "an entry that cannot be examined (" + error_text(error) + ")";
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a symbolic link";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder";
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return "a special file";
  return {};
}

std::string write_file_whole(const fs::path& path, std::string_view text) {
  constexpr int attempts = 16;  // a taken name is a rare clash of six random characters
  fs::path partial;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < attempts; ++attempt) {
    partial = partial_path(path);
    // CREATE_NEW fails on any entry of that name, a link included, and opens nothing there.
    handle = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return "cannot create a file beside it: " + error_text(::GetLastError());
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return "cannot create a file beside it: every name tried was taken";
  }
  // The entry goes after the handle is closed: a file open without sharing cannot be deleted.
  PartialEntry entry(partial);
  FileHandle file(handle);
  DWORD error = 0;
  if (!write_all(file.get(), text, error) || (error = file.close()) != 0) {
    return "cannot write the file beside it: " + error_text(error);
  }
  if (const std::string kind = unreplaceable_entry(path); !kind.empty()) {
    return "it is " + kind + ", which a report does not replace";
  }
  if (!::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return "cannot put the report in place: " + error_text(::GetLastError());
  }
  entry.keep();
  return {};
}

}  // namespace hook_chain
