#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "process_state.hpp"
#include "test_system.hpp"

namespace fault_matrix {
namespace {

// The text of /proc/<pid>/stat: "<pid> (<name>) <state> <ppid> ..."; "" when it cannot be read.
// A process may end between the open and the read, which then fails (ESRCH): plain reads, since
// a stream's buffer would throw.
std::string stat_text(int pid) {
  const int file = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return {};
  std::array<char, 512> bytes{};
  const ssize_t count = ::read(file, bytes.data(), bytes.size());
  ::close(file);
  return std::string(bytes.data(), count > 0 ? static_cast<std::size_t>(count) : 0);
}

// The text of /proc/<pid>/stat after the name: "<state> <ppid> ..."; "" when it cannot be read.
std::string stat_after_name(int pid) {
  const std::string text = stat_text(pid);
  const std::size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? std::string()
                                                                      : text.substr(name_end + 2);
}

}  // namespace

bool process_running(int pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;
  // An orphan its new parent has not reaped yet is a zombie: no longer running, unless only its
  // main thread ended and another thread runs on.
  return stat_after_name(pid).substr(0, 1) != "Z" || hook_chain_tests::live_threads(pid) > 1;
}

int parent_of(int pid) {
  const std::string rest = stat_after_name(pid);
  return rest.size() > 2 ? std::atoi(rest.c_str() + 2) : 0;
}

bool end_process_named(int pid, std::string_view name) {
  const std::string text = stat_text(pid);
  const std::size_t name_start = text.find('(');
  const std::size_t name_end = text.rfind(')');
  if (name_start == std::string::npos || name_end == std::string::npos || name_end < name_start ||
      std::string_view(text).substr(name_start + 1, name_end - name_start - 1) != name) {
    return true;
  }
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH;
}

}  // namespace fault_matrix
