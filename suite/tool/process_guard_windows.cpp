// The access lists of process_guard.hpp: the suite's process and threads keep the entries they
// were made with, behind two new ones at the front, a denial of the dangerous rights to the
// suite's user and an OWNER RIGHTS entry that leaves the owner only the reading of the list.
// Threads are found with a snapshot of the system's threads, taken when a thread that no earlier
// snapshot found starts its first run, so the cost is paid once for the threads there are then.
#include "tool/process_guard.hpp"

// After windows.h.
#include <aclapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tool/handle_windows.hpp"

namespace hook_chain {
namespace {

[[noreturn]] void fail(std::string_view what, DWORD error) {
  throw ProcessError(RunEnd::not_started, "cannot guard the suite's process: " + std::string(what) +
                                              " (Windows error " + std::to_string(error) + ")");
}

struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

// The TOKEN_USER of the suite's token, read once.
PSID user_sid() {
  static const std::vector<unsigned char> user = [] {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) {
      fail("token", ::GetLastError());
    }
    const Handle token(opened);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(std::max<DWORD>(size, sizeof(TOKEN_USER)));
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &size)) {
      fail("token user", ::GetLastError());
    }
    return buffer;
  }();
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// S-1-3-4 (OWNER RIGHTS): an entry for it replaces the rights an object's owner has without
// asking. And S-1-1-0 (Everyone), for an object that had no access list at all (everyone could do
// anything).
SID owner_rights_entry{SID_REVISION, 1, SECURITY_CREATOR_SID_AUTHORITY, {4}};
SID everyone_entry{SID_REVISION, 1, SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}};
PSID owner_rights_sid() { return &owner_rights_entry; }
PSID everyone_sid() { return &everyone_entry; }

DWORD ace_size(PSID sid) {
  return sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
}

// The SID of an allowing or denying entry; null for other kinds.
PSID sid_of(const ACE_HEADER* header) {
  if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
    return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
  }
  if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
    return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_DENIED_ACE*>(header)->SidStart);
  }
  return nullptr;
}

// Whether `list` starts with the denial this file puts there.
bool guarded(const ACL* list, DWORD denied) {
  void* first = nullptr;
  if (list == nullptr || list->AceCount == 0 || !::GetAce(const_cast<ACL*>(list), 0, &first)) {
    return false;
  }
  const auto* header = static_cast<const ACE_HEADER*>(first);
  return header->AceType == ACCESS_DENIED_ACE_TYPE &&
         reinterpret_cast<const ACCESS_DENIED_ACE*>(header)->Mask == denied &&
         ::EqualSid(sid_of(header), user_sid());
}

// `old` behind the denial and the OWNER RIGHTS entry; an earlier OWNER RIGHTS entry is dropped.
std::vector<DWORD> guarded_list(const ACL* old, DWORD denied) {
  const DWORD size = sizeof(ACL) + ace_size(user_sid()) + ace_size(owner_rights_sid()) +
                     (old != nullptr ? old->AclSize : ace_size(everyone_sid()));
  std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* list = reinterpret_cast<ACL*>(storage.data());
  const DWORD revision = std::max<DWORD>(ACL_REVISION, old != nullptr ? old->AclRevision : 0);
  if (!::InitializeAcl(list, static_cast<DWORD>(storage.size() * sizeof(DWORD)), revision) ||
      !::AddAccessDeniedAce(list, ACL_REVISION, denied, user_sid()) ||
      !::AddAccessAllowedAce(list, ACL_REVISION, owner_rights, owner_rights_sid())) {
    fail("access list", ::GetLastError());
  }
  if (old == nullptr) {
    if (!::AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, everyone_sid())) {
      fail("access list", ::GetLastError());
    }
    return storage;
  }
  for (DWORD i = 0; i < old->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(const_cast<ACL*>(old), i, &entry)) fail("access list", ::GetLastError());
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    const PSID sid = sid_of(header);
    if (sid != nullptr && ::EqualSid(sid, owner_rights_sid())) continue;
    if (!::AddAce(list, revision, MAXDWORD, entry, header->AceSize)) {
      fail("access list", ::GetLastError());
    }
  }
  return storage;
}

// Puts the denial of `denied` in front of the object's access list, unless it is there already.
void guard(HANDLE object, DWORD denied, std::string_view what) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &list, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) fail(what, error);
  const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  if (guarded(list, denied)) return;
  std::vector<DWORD> changed = guarded_list(list, denied);
  error = ::SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            reinterpret_cast<ACL*>(changed.data()), nullptr);
  if (error != ERROR_SUCCESS) fail(what, error);
}

// Every thread of this process that exists now but those in `guarded`, which are added. One that
// ended meanwhile is passed over, and so is one the suite may no longer change: its list denies
// that already.
void guard_threads(std::vector<DWORD>& guarded) {
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.open()) fail("thread list", ::GetLastError());
  const DWORD process = ::GetCurrentProcessId();
  const DWORD self = ::GetCurrentThreadId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    if (std::find(guarded.begin(), guarded.end(), entry.th32ThreadID) != guarded.end()) continue;
    const Handle thread(::OpenThread(READ_CONTROL | WRITE_DAC, FALSE, entry.th32ThreadID));
    if (!thread.open()) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_INVALID_PARAMETER || error == ERROR_ACCESS_DENIED) continue;
      fail("thread", error);
    }
    guard(thread.get(), denied_thread_rights, "thread");
    guarded.push_back(entry.th32ThreadID);
  }
  if (::GetLastError() != ERROR_NO_MORE_FILES) fail("thread list", ::GetLastError());
}

}  // namespace

void guard_suite_process() {
  thread_local bool done = false;
  if (done) return;
  static std::mutex lock;
  static bool process_done = false;
  // The threads an earlier pass covered: a thread found there needs no pass of its own, which
  // would take a snapshot of the system's threads while its run's time counts. Its own list is
  // checked all the same, as a thread that ended may have left its id to it.
  static std::vector<DWORD> guarded;
  const std::lock_guard<std::mutex> hold(lock);
  if (!process_done) {
    guard(::GetCurrentProcess(), denied_process_rights, "process");
    process_done = true;
  }
  guard(::GetCurrentThread(), denied_thread_rights, "thread");
  const DWORD self = ::GetCurrentThreadId();
  if (std::find(guarded.begin(), guarded.end(), self) == guarded.end()) {
    guard_threads(guarded);
    guarded.push_back(self);
  }
  done = true;
}

void guard_run_launcher(HANDLE process, HANDLE thread) {
  guard(process, denied_launcher_rights, "run launcher");
  guard(thread, denied_thread_rights, "run launcher's thread");
}

SECURITY_DESCRIPTOR* own_user_only() {
  struct OwnUserOnly {
    std::vector<DWORD> list;
    SECURITY_DESCRIPTOR descriptor{};
  };
  static OwnUserOnly made = [] {
    OwnUserOnly result;
    const DWORD size = sizeof(ACL) + ace_size(user_sid());
    result.list.resize((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* list = reinterpret_cast<ACL*>(result.list.data());
    if (!::InitializeAcl(list, static_cast<DWORD>(result.list.size() * sizeof(DWORD)),
                         ACL_REVISION) ||
        !::AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, user_sid()) ||
        !::InitializeSecurityDescriptor(&result.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&result.descriptor, TRUE, list, FALSE)) {
      fail("pipe access list", ::GetLastError());
    }
    return result;
  }();
  return &made.descriptor;
}

}  // namespace hook_chain
