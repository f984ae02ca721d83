#include "kiv/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// A file created by mkstemp that is unlinked again unless release() is called.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) {
    std::string name = target.string() + ".tmp-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    fd_.reset(::mkostemp(buffer.data(), O_CLOEXEC));
    if (!fd_) throw errno_error("cannot create a temporary file beside " + target.string());
    path_ = buffer.data();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!released_) ::unlink(path_.c_str());
  }

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }
  void close() noexcept { fd_.reset(); }
  void release() noexcept { released_ = true; }

 private:
  UniqueFd fd_;
  std::string path_;
  bool released_ = false;
};

}  // namespace

Streams process_streams() {
  return Streams{
      .read_input = [] { return read_all(STDIN_FILENO); },
      .out = [](std::string_view data) { return write_all(STDOUT_FILENO, data); },
      .err = [](std::string_view data) { return write_all(STDERR_FILENO, data); },
  };
}

std::string read_all(int fd) {
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EBADF && data.empty()) {
      return data;
    } else {
      throw errno_error("read failed");
    }
  }
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw errno_error("cannot open " + path.string());
  try {
    return read_all(fd.get());
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot read " + path.string());
  }
}

void touch_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw errno_error("cannot create " + path.string());
}

void write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  // No fsync: what goes through here is derived data (the session cache), which a crash may at
  // worst leave stale or empty, and which the next lookup then rebuilds by a scan.
  TempFile temp(target);
  if (!write_all(temp.fd(), data)) {
    throw errno_error("cannot write " + temp.path());
  }
  temp.close();
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    throw errno_error("cannot replace " + target.string());
  }
  temp.release();
}

std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace kiv
