// POSIX: the suite's process is not dumpable (Linux), and its resource limits are compared with
// those it noted before the first run, and put back where they changed.
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "self_guard.hpp"

namespace hook_chain {
namespace {

struct Resource {
  int number;
  std::string_view name;
};

// The limits a process of the same user can lower from outside, by their names.
constexpr std::array resources{
    Resource{RLIMIT_AS, "RLIMIT_AS"},
    Resource{RLIMIT_CORE, "RLIMIT_CORE"},
    Resource{RLIMIT_CPU, "RLIMIT_CPU"},
    Resource{RLIMIT_DATA, "RLIMIT_DATA"},
    Resource{RLIMIT_FSIZE, "RLIMIT_FSIZE"},
    Resource{RLIMIT_NOFILE, "RLIMIT_NOFILE"},
    Resource{RLIMIT_STACK, "RLIMIT_STACK"},
#ifdef RLIMIT_NPROC
    Resource{RLIMIT_NPROC, "RLIMIT_NPROC"},
#endif
#ifdef RLIMIT_MEMLOCK
    Resource{RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
#endif
#ifdef RLIMIT_LOCKS
    Resource{RLIMIT_LOCKS, "RLIMIT_LOCKS"},
#endif
#ifdef RLIMIT_SIGPENDING
    Resource{RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"},
#endif
#ifdef RLIMIT_MSGQUEUE
    Resource{RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"},
#endif
#ifdef RLIMIT_NICE
    Resource{RLIMIT_NICE, "RLIMIT_NICE"},
#endif
#ifdef RLIMIT_RTPRIO
    Resource{RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},
#endif
#ifdef RLIMIT_RTTIME
    Resource{RLIMIT_RTTIME, "RLIMIT_RTTIME"},
#endif
};

using Limits = std::array<std::optional<rlimit>, resources.size()>;

Limits current_limits() {
  Limits limits;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    rlimit limit{};
    // The cast: glibc declares the resource as an enumeration of its own.
    if (::getrlimit(static_cast<decltype(RLIMIT_NOFILE)>(resources[i].number), &limit) == 0) {
      limits[i] = limit;
    }
  }
  return limits;
}

std::string value_text(rlim_t value) {
  return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

std::mutex noted_mutex;
std::optional<Limits> noted;

}  // namespace

void close_suite_to_tools() noexcept {
#ifdef __linux__
  static_cast<void>(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
#endif
}

void note_own_limits() {
  const std::lock_guard lock(noted_mutex);
  if (!noted) noted = current_limits();
}

std::string put_back_own_limits() {
  const std::lock_guard lock(noted_mutex);
  if (!noted) return {};
  const Limits now = current_limits();
  std::string changes;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const std::optional<rlimit>& was = (*noted)[i];
    const std::optional<rlimit>& is = now[i];
    if (!was || !is || (was->rlim_cur == is->rlim_cur && was->rlim_max == is->rlim_max)) continue;
    std::string change = std::string(resources[i].name) + " went from " +
                         value_text(was->rlim_cur) + " (hard " + value_text(was->rlim_max) +
                         ") to " + value_text(is->rlim_cur) + " (hard " + value_text(is->rlim_max) +
                         ")";
    const auto resource = static_cast<decltype(RLIMIT_NOFILE)>(resources[i].number);
    // A lowered hard limit cannot be raised again without privilege: then the soft limit goes
    // back as far as the hard one lets it.
    const rlimit soft_only{std::min(was->rlim_cur, is->rlim_max), is->rlim_max};
    if (::setrlimit(resource, &*was) == 0) {
      change += " and was put back";
    } else if (const int error = errno; ::setrlimit(resource, &soft_only) == 0) {
      change += " and could be put back only as far as the hard limit lets it: " +
                std::generic_category().message(error);
    } else {
      change += " and could not be put back: " + std::generic_category().message(errno);
    }
    changes += (changes.empty() ? "" : "; ") + change;
  }
  if (changes.empty()) return {};
  return "the suite's own resource limits changed while it ran (a process of its user, such as "
         "a tool it ran, can change them): " +
         changes;
}

}  // namespace hook_chain
