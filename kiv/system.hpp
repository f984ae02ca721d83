// What the tool needs from the operating system, one file per platform behind this header
// (system_posix.cpp, system_windows.cpp). Text crossing this boundary is UTF-8; file
// descriptors are the C runtime's, and failures set errno.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kiv::system {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Makes the process ready to run a command: a write to a closed reader must fail instead of
// ending the process, and the standard streams must pass bytes through unchanged.
void prepare_process();

// The command line as UTF-8 arguments, the program name first.
std::vector<std::string> arguments(int argc, char** argv);

// The value of an environment variable as UTF-8; empty when unset.
std::string env_value(const char* name);

// Opens an existing file for reading, or -1.
int open_read(const std::filesystem::path& path);
// Opens a file for writing, creating it empty when missing, or -1.
int open_create(const std::filesystem::path& path);
// Creates a new file named <target>.tmp-<random> that did not exist before and opens it for
// writing, or -1; created receives its path.
int create_temp_beside(const std::filesystem::path& target, std::filesystem::path& created);

// One read or write; the count of bytes, or -1. EINTR is left to the caller.
long read_some(int fd, void* buffer, std::size_t size);
long write_some(int fd, const void* data, std::size_t size);
void close_fd(int fd);

// One entry of a folder: its name, and whether it is a folder or a regular file.
struct FolderEntry {
  std::filesystem::path name;
  bool folder = false;
  bool regular_file = false;
};

// The entries of the folder at path, "." and ".." left out, in no particular order. Sets error
// when the folder cannot be read to its end. (On Windows std::filesystem's directory_iterator,
// built on MinGW-w64's opendir, lists the working folder instead of one whose full path passes
// 260 characters.)
std::vector<FolderEntry> list_folder(const std::filesystem::path& path, std::error_code& error);

// Replaces target by source in one step, so a reader sees one of the two whole files.
bool replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kiv::system
