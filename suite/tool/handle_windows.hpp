// Windows only: the one owned kernel handle of the process layer, the text of a Windows error,
// and the waits' clock and bounds as the system's calls take them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "api_windows.hpp"
#include "tool/process.hpp"

namespace hook_chain {

using Clock = std::chrono::steady_clock;

// An owned kernel handle. The calls that open one give either null or INVALID_HANDLE_VALUE when
// they fail; both are held as null.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  bool open() const noexcept { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// "The system cannot find the file specified (Windows error 2)", or the code alone where the
// system has no text for it.
std::string error_text(DWORD error);

// Throws ProcessError with `end`: "<what>: <the text of GetLastError()>".
[[noreturn]] void throw_last_error(RunEnd end, std::string_view what);

// The longest single wait: a wait that must last longer is made again, so that a bound passes
// however long the whole wait is.
inline constexpr std::chrono::milliseconds longest_wait{60'000};

// A duration as the milliseconds a wait takes, rounded up, within 0 and longest_wait.
inline DWORD wait_ms(Clock::duration duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<DWORD>(std::clamp<std::int64_t>(ms, 0, longest_wait.count()));
}

}  // namespace hook_chain
