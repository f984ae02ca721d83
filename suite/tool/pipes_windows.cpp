#include "tool/pipes_windows.hpp"

#include <string>

// After windows.h.
#include <bcrypt.h>

#include "tool/process_guard.hpp"

namespace hook_chain {
namespace {

// A process of the same user that knows the suite's process id can neither guess a name to take
// it first nor find one to connect to. A name that is taken anyway (FILE_FLAG_FIRST_PIPE_INSTANCE
// refuses it) is drawn again, a few times at most.
constexpr int pipe_name_attempts = 4;

std::wstring random_pipe_name() {
  std::array<unsigned char, 16> bits{};
  const NTSTATUS status = ::BCryptGenRandom(nullptr, bits.data(), static_cast<ULONG>(bits.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    throw ProcessError(RunEnd::not_started,
                       "pipe: no random name (status " + std::to_string(status) + ")");
  }
  std::wstring name = L"\\\\.\\pipe\\hook_chain-";
  for (const unsigned char bit : bits) {
    name += L"0123456789abcdef"[bit >> 4];
    name += L"0123456789abcdef"[bit & 15];
  }
  return name;
}

}  // namespace

Pipe make_pipe(Flow flow) {
  const bool child_reads = flow == Flow::to_child;
  // The child's end is inherited, not opened.
  SECURITY_ATTRIBUTES server_security{sizeof(SECURITY_ATTRIBUTES), own_user_only(), child_reads};
  Handle server;
  std::wstring name;
  for (int attempt = 1; !server.open(); ++attempt) {
    name = random_pipe_name();
    server = Handle(::CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE |
            (child_reads ? 0 : FILE_FLAG_OVERLAPPED),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        pipe_buffer_size, pipe_buffer_size, 0, &server_security));
    if (server.open()) break;
    const DWORD error = ::GetLastError();
    const bool taken = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY;
    if (!taken || attempt == pipe_name_attempts) throw_last_error(RunEnd::not_started, "pipe");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle client(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                              child_reads ? nullptr : &inheritable, OPEN_EXISTING,
                              child_reads ? FILE_FLAG_OVERLAPPED : 0, nullptr));
  if (!client.open()) throw_last_error(RunEnd::not_started, "pipe");
  if (child_reads) return Pipe{std::move(client), std::move(server)};
  return Pipe{std::move(server), std::move(client)};
}

OverlappedEnd::OverlappedEnd(Handle handle) : handle_(std::move(handle)), io_(new Io) {
  io_->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_->event.open()) throw_last_error(RunEnd::output_failed, "event");
}

void OverlappedEnd::close() noexcept {
  if (pending_) {
    pending_ = false;
    // ERROR_NOT_FOUND: the operation had ended already, and its event is set.
    const bool cancelled =
        ::CancelIoEx(handle_.get(), &io_->overlapped) || ::GetLastError() == ERROR_NOT_FOUND;
    const bool ended =
        cancelled && ::WaitForSingleObject(io_->event.get(), wait_ms(cancel_wait)) == WAIT_OBJECT_0;
    if (!ended) static_cast<void>(io_.release());
  }
  handle_.reset();
}

DWORD OverlappedEnd::end(DWORD& transferred) {
  pending_ = false;
  transferred = 0;
  if (::GetOverlappedResult(handle_.get(), &io_->overlapped, &transferred, FALSE)) return 0;
  return ::GetLastError();
}

}  // namespace hook_chain
