#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "report_file.hpp"
#include "report_file_common.hpp"
#include "wide_text.hpp"

namespace hook_chain {
namespace {

namespace fs = std::filesystem;

std::string error_text(int error) { return std::generic_category().message(error); }

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now, for the error a close may report on a file just written; 0 or an errno value.
  int close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The partial file, removed again unless it took the report's place.
class PartialEntry {
 public:
  PartialEntry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~PartialEntry() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  PartialEntry(const PartialEntry&) = delete;
  PartialEntry& operator=(const PartialEntry&) = delete;

  void keep() noexcept { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

// What an lstat's mode is, when a report may not replace it.
std::string unreplaceable_kind(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "a special file";
}

// unreplaceable_entry for the entry `name` of the open folder `folder`.
std::string unreplaceable_at(int folder, const char* name) {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return unreplaceable_kind(status.st_mode);
  }
  return errno == ENOENT ? std::string()
                         : "an entry that cannot be examined (" + error_text(errno) + ")";
}

bool write_all(int fd, std::string_view text, int& error) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string unreplaceable_entry(const fs::path& path) {
  return unreplaceable_at(AT_FDCWD, path.c_str());
}

std::string write_file_whole(const fs::path& path, std::string_view text) {
  const fs::path folder_path = path.parent_path();
  const std::string name = path.filename().native();
  // The folder is opened once and every step below names entries in it, so that the partial
  // file and the rename meet in the same folder whatever is renamed meanwhile.
  const Descriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return "cannot open its folder " + path_utf8(folder_path) + ": " + error_text(errno);
  }
  constexpr int attempts = 16;  // a taken name is a rare clash of six random characters
  std::string partial;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < attempts; ++attempt) {
    partial = partial_path(path).filename().native();
    // O_EXCL with O_CREAT neither follows a link nor opens what is there, a FIFO included.
    fd = ::openat(folder.get(), partial.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return "cannot create a file beside it: " + error_text(errno);
    }
  }
  if (fd < 0) return "cannot create a file beside it: every name tried was taken";
  PartialEntry entry(folder.get(), partial);
  Descriptor file(fd);
  int error = 0;
  if (!write_all(file.get(), text, error) || (error = file.close()) != 0) {
    return "cannot write the file beside it: " + error_text(error);
  }
  if (const std::string kind = unreplaceable_at(folder.get(), name.c_str()); !kind.empty()) {
    return "it is " + kind + ", which a report does not replace";
  }
  // A rename replaces a link or a FIFO put there since, never what it points to or who reads it.
  if (::renameat(folder.get(), partial.c_str(), folder.get(), name.c_str()) != 0) {
    return "cannot put the report in place: " + error_text(errno);
  }
  entry.keep();
  return {};
}

}  // namespace hook_chain
