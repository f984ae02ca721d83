// Windows only: the pipes between the suite and the programs it starts (the tools' standard
// streams, the run launcher's requests and replies), and one overlapped operation at a time on the
// suite's end of one.
#pragma once

#include <array>
#include <chrono>
#include <memory>

#include "tool/handle_windows.hpp"

namespace hook_chain {

inline constexpr DWORD pipe_buffer_size = 64 * 1024;

// One pipe between the suite and a child. The reading side is the pipe's server end and the
// writing side its client end, as for the system's anonymous pipes; the suite's end is
// overlapped, the child's end an ordinary inheritable handle. Its name is 128 random bits, and
// only the suite's user may open it. Throws ProcessError (RunEnd::not_started).
struct Pipe {
  Handle suite_end;
  Handle child_end;
};
enum class Flow { to_child, from_child };
Pipe make_pipe(Flow flow);

// One overlapped operation at a time on the suite's end of a pipe. Closing it cancels what is
// still in flight and waits for the cancellation, within cancel_wait; an operation that has still
// not ended keeps its OVERLAPPED and buffer for the rest of the process, which may still write to
// them.
class OverlappedEnd {
 public:
  explicit OverlappedEnd(Handle handle);
  OverlappedEnd(const OverlappedEnd&) = delete;
  OverlappedEnd& operator=(const OverlappedEnd&) = delete;
  ~OverlappedEnd() { close(); }

  bool open() const noexcept { return handle_.open(); }
  bool idle() const noexcept { return handle_.open() && !pending_; }
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return io_->event.get(); }
  // Whether the operation in flight has ended; once it has, asked again without a system call.
  bool completed() const noexcept {
    if (pending_ && !done_) done_ = ::WaitForSingleObject(io_->event.get(), 0) == WAIT_OBJECT_0;
    return pending_ && done_;
  }
  void close() noexcept;

  // A cancelled operation ends within milliseconds; one that has not ended after this is left to
  // the system, with its buffer.
  static constexpr std::chrono::milliseconds cancel_wait{2'000};

 protected:
  static constexpr std::size_t buffer_size = pipe_buffer_size;
  char* buffer() noexcept { return io_->chunk.data(); }

  // Begins a read or a write; returns the error that kept it from starting, or 0.
  template <class Operation>
  DWORD begin(Operation operation) {
    io_->overlapped = OVERLAPPED{};
    io_->overlapped.hEvent = io_->event.get();
    done_ = false;
    if (operation(handle_.get(), &io_->overlapped) || ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return 0;
    }
    return ::GetLastError();
  }

  // Ends the operation whose event fired; returns the error it ended with, or 0.
  DWORD end(DWORD& transferred);

 private:
  // What the system writes to while an operation is in flight.
  struct Io {
    OVERLAPPED overlapped{};
    Handle event;
    std::array<char, pipe_buffer_size> chunk{};
  };

  Handle handle_;
  std::unique_ptr<Io> io_;
  bool pending_ = false;
  mutable bool done_ = false;
};

}  // namespace hook_chain
