// Low-level I/O: owned file descriptors, whole-file and whole-stream reads, atomic writes,
// and the byte sinks the commands write their output through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

// Owns one file descriptor of the C runtime and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Receives bytes; returns true only when every byte was written and handed on.
using Writer = std::function<bool(std::string_view)>;
// Receives a one-line diagnostic (without the trailing line feed).
using Warn = std::function<void(std::string_view)>;

// The streams a command talks to. The process versions read fd 0 and write fds 1 and 2;
// callers embedding the commands may substitute their own.
struct Streams {
  std::function<std::string()> read_input;
  Writer out;
  Writer err;
};

Streams process_streams();

// Reads fd to end of input. A descriptor that is not open at all reads as empty; any other
// read failure throws std::system_error.
std::string read_all(int fd);

// Writes every byte, retrying short writes and EINTR. False on any failure.
bool write_all(int fd, std::string_view data) noexcept;

std::string read_file(const std::filesystem::path& path);

// Creates path as an empty file if it is missing; an existing file is left as it is.
void touch_file(const std::filesystem::path& path);

// Replaces target with data through a temporary file in the same folder and a rename, so a
// reader sees either the old content or the new, never a partial file.
void write_file_atomic(const std::filesystem::path& target, std::string_view data);

// Seconds since the Unix epoch.
std::int64_t unix_now();

}  // namespace kiv
