// What keeps a tool from acting on the suite on Windows: the access lists of the suite's process
// and threads as a run leaves them, pipe names that cannot be guessed or taken first, and a
// console that is the child's own. Wine keeps access lists but does not enforce them, so the lists
// are read back and judged with AccessCheck against the suite's own token, which a tool started by
// the suite shares.
#include <gtest/gtest.h>

// After windows.h.
#include <aclapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_windows.hpp"
#include "test_support.hpp"
#include "tool/process.hpp"
#include "tool/process_guard.hpp"

namespace hook_chain_tests {
namespace {

using hook_chain::ProcessResult;
using hook_chain::run_process;

struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

struct Descriptor {
  std::unique_ptr<void, LocalFreeDeleter> owned;
  PACL list = nullptr;
};

Descriptor security_of(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL list = nullptr;
  const DWORD error = ::GetSecurityInfo(
      object, SE_KERNEL_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, &list, nullptr, &descriptor);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  return {std::unique_ptr<void, LocalFreeDeleter>(descriptor), list};
}

std::vector<unsigned char> token_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  return user;
}

// The rights `list` grants the suite's own token, one right at a time, as Windows would judge a
// tool's request to open the object.
bool granted(const Descriptor& security, DWORD right, const GENERIC_MAPPING& mapping) {
  HANDLE process_token = nullptr;
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, &process_token));
  EXPECT_TRUE(::DuplicateToken(process_token, SecurityImpersonation, &token));
  ::CloseHandle(process_token);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD access = 0;
  BOOL status = FALSE;
  GENERIC_MAPPING map = mapping;
  const BOOL checked = ::AccessCheck(security.owned.get(), token, right, &map, &privileges,
                                     &privileges_size, &access, &status);
  ::CloseHandle(token);
  EXPECT_TRUE(checked) << "AccessCheck: Windows error " << ::GetLastError();
  return checked && status && (access & right) == right;
}

// The first entry denies the suite's user `denied`, an OWNER RIGHTS entry leaves the owner only
// READ_CONTROL, and no right the entry denies is granted to the suite's token.
void expect_guarded(HANDLE object, DWORD denied, const GENERIC_MAPPING& mapping,
                    const std::vector<DWORD>& kept) {
  const Descriptor security = security_of(object);
  ASSERT_NE(security.list, nullptr);
  ASSERT_GE(security.list->AceCount, 2U);
  void* entry = nullptr;
  ASSERT_TRUE(::GetAce(security.list, 0, &entry));
  const auto* deny = static_cast<const ACCESS_DENIED_ACE*>(entry);
  EXPECT_EQ(deny->Header.AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(deny->Mask, denied);
  const std::vector<unsigned char> user = token_user();
  EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&deny->SidStart),
                         reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
  int owner_rights_entries = 0;
  for (DWORD i = 0; i < security.list->AceCount; ++i) {
    ASSERT_TRUE(::GetAce(security.list, i, &entry));
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allow = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const SID* sid = reinterpret_cast<const SID*>(&allow->SidStart);
    if (sid->IdentifierAuthority.Value[5] == 3 && sid->SubAuthorityCount == 1 &&
        sid->SubAuthority[0] == 4) {
      ++owner_rights_entries;
      EXPECT_EQ(allow->Mask, static_cast<DWORD>(READ_CONTROL));
    }
  }
  EXPECT_EQ(owner_rights_entries, 1);
  // One right at a time, the way a tool would ask for it. WRITE_DAC and WRITE_OWNER are left out:
  // the owner holds them by default, and only the OWNER RIGHTS entry takes them away, which
  // Windows honours and Wine's AccessCheck does not know.
  for (DWORD right = 1; right != 0 && right <= 0x8000; right <<= 1) {
    if ((denied & right) != 0) {
      EXPECT_FALSE(granted(security, right, mapping)) << "right 0x" << std::hex << right;
    }
  }
  for (const DWORD right : kept) {
    EXPECT_TRUE(granted(security, right, mapping)) << "right 0x" << std::hex << right;
  }
}

// Opening an object of the suite's, as a process of the suite's user opens it by its id, is
// refused for each right in `denied` and allowed for each in `kept`. WRITE_DAC and WRITE_OWNER are
// left out, as above.
template <class Open>
void expect_opened_only_with(Open open, DWORD denied, std::initializer_list<DWORD> kept) {
  for (DWORD right = 1; right != 0; right <<= 1) {
    if ((denied & right) == 0 || right == WRITE_DAC || right == WRITE_OWNER) continue;
    const HANDLE opened = open(right);
    const DWORD error = ::GetLastError();
    EXPECT_EQ(opened, nullptr) << "right 0x" << std::hex << right;
    if (opened != nullptr) {
      ::CloseHandle(opened);
    } else {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "right 0x" << std::hex << right;
    }
  }
  for (const DWORD right : kept) {
    const HANDLE opened = open(right);
    EXPECT_NE(opened, nullptr) << "right 0x" << std::hex << right << ": Windows error "
                               << ::GetLastError();
    if (opened != nullptr) ::CloseHandle(opened);
  }
}

constexpr GENERIC_MAPPING process_mapping{
    STANDARD_RIGHTS_READ | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
    STANDARD_RIGHTS_WRITE | PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION |
        PROCESS_VM_WRITE | PROCESS_DUP_HANDLE | PROCESS_TERMINATE | PROCESS_SET_QUOTA |
        PROCESS_SET_INFORMATION | PROCESS_SUSPEND_RESUME,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, PROCESS_ALL_ACCESS};
constexpr GENERIC_MAPPING thread_mapping{
    STANDARD_RIGHTS_READ | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
    STANDARD_RIGHTS_WRITE | THREAD_TERMINATE | THREAD_SUSPEND_RESUME | THREAD_SET_INFORMATION |
        THREAD_SET_CONTEXT,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, THREAD_ALL_ACCESS};

// The thread of process `id` that was created first.
DWORD first_thread_of(std::uint32_t id) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  DWORD first = 0;
  ULONGLONG first_created = ~0ULL;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != id) continue;
    const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    FILETIME created{};
    FILETIME unused[3]{};
    if (thread != nullptr &&
        ::GetThreadTimes(thread, &created, &unused[0], &unused[1], &unused[2])) {
      const ULONGLONG when = (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
      if (when < first_created) {
        first_created = when;
        first = entry.th32ThreadID;
      }
    }
    if (thread != nullptr) ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return first;
}

// A thread that exists before the run and waits until it is let go.
class WaitingThread {
 public:
  WaitingThread()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          id_ = ::GetCurrentThreadId();
          changed_.notify_all();
          changed_.wait(lock, [this] { return done_; });
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return id_ != 0; });
  }
  ~WaitingThread() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  DWORD id() const { return id_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  DWORD id_ = 0;
  bool done_ = false;
  std::jthread thread_;
};

TEST(ProcessGuardWindows, RunLeavesSuiteProcessAndThreadsDenyingWhatWouldActOnThem) {
  const WaitingThread other;
  const ProcessResult result = run_process(echo_spec("report"));
  EXPECT_EQ(result.exit_code, 0);

  SCOPED_TRACE("process");
  expect_guarded(::GetCurrentProcess(), hook_chain::denied_process_rights, process_mapping,
                 {PROCESS_TERMINATE, SYNCHRONIZE, PROCESS_QUERY_LIMITED_INFORMATION});
  expect_opened_only_with(
      [](DWORD right) { return ::OpenProcess(right, FALSE, ::GetCurrentProcessId()); },
      hook_chain::denied_process_rights,
      {PROCESS_TERMINATE, SYNCHRONIZE, PROCESS_QUERY_LIMITED_INFORMATION});
  for (const DWORD thread_id : {::GetCurrentThreadId(), other.id()}) {
    SCOPED_TRACE("thread " + std::to_string(thread_id));
    const HANDLE thread = ::OpenThread(READ_CONTROL, FALSE, thread_id);
    ASSERT_NE(thread, nullptr) << "Windows error " << ::GetLastError();
    expect_guarded(thread, hook_chain::denied_thread_rights, thread_mapping,
                   {THREAD_TERMINATE, SYNCHRONIZE, THREAD_QUERY_LIMITED_INFORMATION});
    ::CloseHandle(thread);
    expect_opened_only_with([&](DWORD right) { return ::OpenThread(right, FALSE, thread_id); },
                            hook_chain::denied_thread_rights,
                            {THREAD_TERMINATE, SYNCHRONIZE, THREAD_QUERY_LIMITED_INFORMATION});
  }
}

// A child's own process keeps the access list every new process of the user gets: nothing of
// the suite's list is put on it.
// The launcher that starts the tools denies the suite's user what the suite's process denies, and
// ending it as well, so that no tool can start a process through it, copy the pipe ends it holds
// for a moment, freeze it or end it under another run; its first thread, the one that serves,
// denies what the suite's threads deny.
TEST(ProcessGuardWindows, RunLauncherDeniesWhatWouldActOnItOrEndIt) {
  ASSERT_EQ(run_process(echo_spec("report")).exit_code, 0);
  const std::vector<std::uint32_t> launchers = run_launchers();
  ASSERT_FALSE(launchers.empty());
  for (const std::uint32_t id : launchers) {
    SCOPED_TRACE("launcher " + std::to_string(id));
    const HANDLE launcher = ::OpenProcess(READ_CONTROL, FALSE, id);
    ASSERT_NE(launcher, nullptr) << "Windows error " << ::GetLastError();
    expect_guarded(launcher, hook_chain::denied_launcher_rights, process_mapping,
                   {SYNCHRONIZE, PROCESS_QUERY_LIMITED_INFORMATION});
    ::CloseHandle(launcher);
    expect_opened_only_with([&](DWORD right) { return ::OpenProcess(right, FALSE, id); },
                            hook_chain::denied_launcher_rights,
                            {SYNCHRONIZE, PROCESS_QUERY_LIMITED_INFORMATION});
    const DWORD serving = first_thread_of(id);
    const HANDLE thread = ::OpenThread(READ_CONTROL, FALSE, serving);
    ASSERT_NE(thread, nullptr) << "Windows error " << ::GetLastError();
    expect_guarded(thread, hook_chain::denied_thread_rights, thread_mapping,
                   {SYNCHRONIZE, THREAD_QUERY_LIMITED_INFORMATION});
    ::CloseHandle(thread);
    expect_opened_only_with([&](DWORD right) { return ::OpenThread(right, FALSE, serving); },
                            hook_chain::denied_thread_rights,
                            {SYNCHRONIZE, THREAD_QUERY_LIMITED_INFORMATION});
  }
}

TEST(ProcessGuardWindows, ChildStartsWithItsOwnDefaultAccessList) {
  const ScratchDir scratch;
  const std::filesystem::path pid_file = scratch.path() / "pids";
  hook_chain::ProcessSpec request =
      echo_spec("pid_file=" + hook_chain::path_utf8(pid_file) + ",sleep=3000");
  std::jthread run([&] { EXPECT_EQ(run_process(request).exit_code, 0); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pids_in(pid_file).empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pids_in(pid_file).size(), 1U);
  const HANDLE child = ::OpenProcess(READ_CONTROL, FALSE, pids_in(pid_file)[0]);
  ASSERT_NE(child, nullptr) << "Windows error " << ::GetLastError();
  const Descriptor security = security_of(child);
  ::CloseHandle(child);
  ASSERT_NE(security.list, nullptr);
  for (DWORD i = 0; i < security.list->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(security.list, i, &entry));
    EXPECT_NE(static_cast<const ACE_HEADER*>(entry)->AceType, ACCESS_DENIED_ACE_TYPE);
  }
}

// Names of the old kind (the suite's process id and a counter) taken first by another process of
// the user change nothing; the names a run uses are 128 random bits, different every run.
TEST(ProcessGuardWindows, PipeNamesCannotBeGuessedOrTakenFirst) {
  std::vector<HANDLE> squatted;
  const std::wstring prefix =
      L"\\\\.\\pipe\\hook_chain-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  for (int n = 0; n < 3000; ++n) {
    const HANDLE pipe =
        ::CreateNamedPipeW((prefix + std::to_wstring(n)).c_str(), PIPE_ACCESS_INBOUND,
                           PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) squatted.push_back(pipe);
  }
  std::set<std::string> names;
  for (int run = 0; run < 3; ++run) {
    const ProcessResult result = run_process(echo_spec("report"));
    EXPECT_EQ(result.exit_code, 0);
    const nlohmann::json report = parse_report(result.stdout_bytes);
    for (const auto& name : report["stream_names"]) {
      const std::string text = name.get<std::string>();
      EXPECT_TRUE(text.starts_with("\\hook_chain-")) << text;
      const std::string bits = text.substr(std::min<std::size_t>(text.size(), 12));
      EXPECT_EQ(bits.size(), 32U) << text;
      EXPECT_TRUE(std::all_of(bits.begin(), bits.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      })) << text;
      names.insert(text);
    }
  }
  EXPECT_EQ(names.size(), 9U);
  for (const HANDLE pipe : squatted) ::CloseHandle(pipe);
}

// The child has a console of its own: a tool that writes to its console, reads from it or sends
// Ctrl-C to everything attached to it never reaches the reader's.
TEST(ProcessGuardWindows, ChildDoesNotShareTheSuitesConsole) {
  const HANDLE saved[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                          ::GetStdHandle(STD_ERROR_HANDLE)};
  // A console of this test's own, which a child without one of its own would share. Under Wine
  // the test may hold a console that lists no process; it is let go first.
  ::FreeConsole();
  if (!::AllocConsole()) {
    GTEST_SKIP() << "no console to share: AllocConsole failed, Windows error " << ::GetLastError();
  }
  DWORD attached_here[4] = {};
  ASSERT_GT(::GetConsoleProcessList(attached_here, 4), 0U);
  const ProcessResult result = run_process(echo_spec("report"));
  ::FreeConsole();
  ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  EXPECT_EQ(result.exit_code, 0);
  const nlohmann::json report = parse_report(result.stdout_bytes);
  const std::vector<DWORD> attached = report["console_processes"];
  EXPECT_EQ(std::count(attached.begin(), attached.end(), ::GetCurrentProcessId()), 0)
      << result.stdout_bytes;
}

}  // namespace
}  // namespace hook_chain_tests
