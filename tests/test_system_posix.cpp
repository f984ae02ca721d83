#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "test_system.hpp"

namespace hook_chain_tests {

const char* const temporary_folder_variable = "TMPDIR";

const int crash_exit_code = -SIGSEGV;

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment_value(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool has_ended(std::uint32_t pid, std::chrono::milliseconds wait) {
  using namespace std::chrono_literals;
  const auto id = static_cast<pid_t>(pid);
  for (auto waited = 0ms;; waited += 20ms) {
    if (::kill(id, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'Z') {
      return true;
    }
    if (waited >= wait) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool is_reaped(std::uint32_t pid) {
  errno = 0;
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

bool runs_as_superuser() { return ::geteuid() == 0; }

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
  }
}

}  // namespace hook_chain_tests
