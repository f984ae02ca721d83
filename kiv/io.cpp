/*
 * Wraps the raw descriptor calls of kiv::system into owned handles, full-length reads and writes,
 * and whole-file operations. Failed opens, reads and replacements are thrown as std::system_error
 * built from errno, while write_all answers with a bool and leaves the reaction to its caller.
 * read_file and the standard input stream both go through read_all; write_file_atomic fills a
 * TempFile through write_all before moving it over the target.
 */
#include "kiv/io.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "kiv/paths.hpp"
#include "kiv/system.hpp"

namespace kiv {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The exchange empties other before reset closes what is held here: with 3 here and 5 in other, 3
// is closed, 5 is kept and other ends at -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) system::close_fd(fd_);
  fd_ = fd;
}

namespace {

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// A new file beside its target that is removed again unless release() is called.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) {
    fd_.reset(system::create_temp_beside(target, path_));
    if (!fd_) throw errno_error("cannot create a temporary file beside " + utf8_of(target));
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // Closed before the removal, because Windows can refuse to delete a file that is still open.
    fd_.reset();
    std::error_code ignored;
    if (!released_) std::filesystem::remove(path_, ignored);
  }

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  void close() noexcept { fd_.reset(); }
  void release() noexcept { released_ = true; }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  bool released_ = false;
};

}  // namespace

Streams process_streams() {
  return Streams{
      .read_input = [] { return read_all(system::kStdin); },
      .out = [](std::string_view data) { return write_all(system::kStdout, data); },
      .err = [](std::string_view data) { return write_all(system::kStderr, data); },
  };
}

std::string read_all(int fd) {
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    const long n = system::read_some(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EBADF && data.empty()) {
      // Accepted only before the first byte has arrived; a failure after that throws, so a caller
      // never takes truncated data for the whole input.
      return data;
    } else {
      throw errno_error("read failed");
    }
  }
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const long n = system::write_some(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the loop goes on with the rest: if 4 of 10 bytes were taken, the next
    // round offers 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(system::open_read(path));
  if (!fd) throw errno_error("cannot open " + utf8_of(path));
  try {
    return read_all(fd.get());
  } catch (const std::system_error& e) {
    // read_all knows only the descriptor, so the error is thrown again with the same code and the
    // path added.
    throw std::system_error(e.code(), "cannot read " + utf8_of(path));
  }
}

void touch_file(const std::filesystem::path& path) {
  UniqueFd fd(system::open_create(path));
  if (!fd) throw errno_error("cannot create " + utf8_of(path));
}

void write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  // No fsync: what goes through here is derived data (the session cache), which a crash may at
  // worst leave stale or empty, and which the next lookup then rebuilds by a scan.
  TempFile temp(target);
  if (!write_all(temp.fd(), data)) {
    throw errno_error("cannot write " + utf8_of(temp.path()));
  }
  // Closed before the replacement, because Windows can refuse to rename an open file.
  temp.close();
  if (!system::replace_file(temp.path(), target)) {
    throw errno_error("cannot replace " + utf8_of(target));
  }
  // Reached only once the target is replaced; each throw above leaves the temporary file to the
  // destructor, which removes it.
  temp.release();
}

std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace kiv
