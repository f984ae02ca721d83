/*
 * Implements the system interface with thin wrappers over POSIX calls, mostly returning their
 * results unchanged so that callers read errno themselves. A whole-file replacement goes through
 * create_temp_beside, write_some, close_fd and then replace_file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "kiv/system.hpp"

namespace kiv::system {

// With SIGPIPE ignored, writing to a closed pipe returns -1 with EPIPE.
void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::vector<FolderEntry> list_folder(const std::filesystem::path& path, std::error_code& error) {
  std::vector<FolderEntry> entries;
  std::filesystem::directory_iterator it(path, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    // Kept apart from error, so an entry whose type cannot be read is listed with both flags false
    // and the listing goes on.
    std::error_code type_error;
    entries.push_back(FolderEntry{.name = it->path().filename(),
                                  .folder = it->is_directory(type_error),
                                  .regular_file = it->is_regular_file(type_error)});
  }
  return entries;
}

int open_read(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int open_create(const std::filesystem::path& path) {
  // There is no O_TRUNC: an existing file keeps its contents, and writes overlay them from the
  // start.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
}

int create_temp_beside(const std::filesystem::path& target, std::filesystem::path& created) {
  // mkostemp replaces the six X characters in place, so name must be writable and afterwards holds
  // the real path. Staying in the target's folder keeps the later rename within one file system.
  std::string name = target.native() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) created = name;
  return fd;
}

long read_some(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

long write_some(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

void close_fd(int fd) { ::close(fd); }

bool replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return ::rename(source.c_str(), target.c_str()) == 0;
}

}  // namespace kiv::system
