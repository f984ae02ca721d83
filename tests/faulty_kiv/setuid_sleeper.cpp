// setuid_sleeper: the process of the "unkillable" fault, a program the fault matrix copies as a
// set-user-ID program of the superuser. It becomes the superuser for good (real, effective and
// saved user ids), which the user who started it may no longer signal, says so on standard output
// and sleeps with none of the streams it was given. POSIX only.
//   setuid_sleeper [seconds]   (default 60; 0 only says whether it became the superuser)
// Prints "superuser" and a line feed once it is; otherwise why not, and exits 1. Nothing it is
// given changes what it does but the time it sleeps.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool say(const std::string& text) {
  return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  if (::setuid(0) != 0) {
    say("cannot become the superuser: setuid(0): " + std::string(std::strerror(errno)) + "\n");
    return 1;
  }
  if (::getuid() != 0 || ::geteuid() != 0) {
    say("cannot become the superuser: the user ids stayed another user's\n");
    return 1;
  }
  if (!say("superuser\n")) return 1;
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) return 1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null_device, fd) < 0) return 1;
  }
  for (long left = seconds; left > 0;)
    left = static_cast<long>(::sleep(static_cast<unsigned>(left)));
  return 0;
}
