#include "tool/job_windows.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>

#include "wide_text.hpp"

namespace hook_chain {
namespace {

// The pauses between two passes of a job's end: the first pass finds nothing left in nearly every
// run, and a process that was just ended goes within a few of them.
constexpr std::chrono::milliseconds first_end_pause{1};
constexpr std::chrono::milliseconds longest_end_pause{20};

std::string member_name(DWORD id, HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (process == nullptr || !::QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    return std::to_string(id);
  }
  path.resize(size);
  return std::to_string(id) + " (" + utf16_to_utf8(path.substr(path.find_last_of(L"\\/") + 1)) +
         ")";
}

bool listed(const std::vector<JobMember>& members, DWORD id) {
  return std::any_of(members.begin(), members.end(),
                     [&](const JobMember& member) { return member.id == id; });
}

std::string joined(const std::vector<JobMember>& members) {
  std::string text;
  for (const JobMember& member : members) text += (text.empty() ? "" : ", ") + member.name;
  return text;
}

}  // namespace

std::vector<JobMember> running_in_job(HANDLE job, DWORD except, std::string& trouble) {
  std::vector<JobMember> members;
  // The list is read from bytes: the structure declares room for one id, and indexing past it,
  // as the list's later ids lie, lets the compiler assume there is never a second one.
  constexpr DWORD room = 64;
  constexpr std::size_t ids_at = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
  alignas(JOBOBJECT_BASIC_PROCESS_ID_LIST)
      std::array<unsigned char, ids_at + room * sizeof(ULONG_PTR)>
          bytes{};
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, bytes.data(),
                                   static_cast<DWORD>(bytes.size()), nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA) {
    trouble = "the job's processes cannot be listed: " + error_text(::GetLastError());
    return members;
  }
  JOBOBJECT_BASIC_PROCESS_ID_LIST header{};
  std::memcpy(&header, bytes.data(), ids_at);
  const DWORD count = std::min(header.NumberOfProcessIdsInList, room);
  for (DWORD i = 0; i < count; ++i) {
    ULONG_PTR listed_id = 0;
    std::memcpy(&listed_id, bytes.data() + ids_at + i * sizeof(ULONG_PTR), sizeof listed_id);
    const auto id = static_cast<DWORD>(listed_id);
    if (id == except) continue;
    // An id the list still holds for a process that is gone, or that was given to a process
    // outside the job since, is not one of the job's.
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    if (!process.open()) {
      if (::GetLastError() != ERROR_INVALID_PARAMETER) members.push_back({id, std::to_string(id)});
      continue;
    }
    BOOL inside = FALSE;
    if (::IsProcessInJob(process.get(), job, &inside) && !inside) continue;
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;
    members.push_back({id, member_name(id, process.get())});
  }
  if (count == room && header.NumberOfAssignedProcesses > room) {
    members.push_back({0, "more processes"});
  }
  return members;
}

Job::Job() : job_(::CreateJobObjectW(nullptr, nullptr)) {
  if (!job_.open()) throw_last_error(RunEnd::not_started, "job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    throw_last_error(RunEnd::not_started, "job");
  }
}

void Job::end(Aftermath& aftermath) noexcept {
  if (ended_) return;
  ended_ = true;
  const DWORD tool = process_.open() ? ::GetProcessId(process_.get()) : 0;
  try {
    std::vector<JobMember> ended;
    const auto limit = Clock::now() + job_end_limit;
    for (auto pause = first_end_pause;; pause = std::min(pause * 2, longest_end_pause)) {
      std::string trouble;
      // What runs beside the tool as this pass ends it: what the tool left, and what they started.
      for (JobMember& member : running_in_job(job_.get(), tool, trouble)) {
        if (member.id != 0 && !listed(ended, member.id)) ended.push_back(std::move(member));
      }
      trouble.clear();
      if (!::TerminateJobObject(job_.get(), 1)) {
        trouble = "the job cannot be ended: " + error_text(::GetLastError());
      }
      // What still runs: the tool counts until it has ended.
      std::vector<JobMember> left = running_in_job(job_.get(), tool, trouble);
      const DWORD waited =
          process_.open() ? ::WaitForSingleObject(process_.get(), 0) : WAIT_OBJECT_0;
      if (waited == WAIT_TIMEOUT)
        left.insert(left.begin(), {tool, member_name(tool, process_.get())});
      if (waited == WAIT_FAILED)
        trouble = "the tool cannot be waited for: " + error_text(::GetLastError());
      const bool gone = left.empty() && trouble.empty();
      if (gone || Clock::now() >= limit) {
        std::erase_if(ended, [&](const JobMember& member) { return listed(left, member.id); });
        for (JobMember& member : ended) aftermath.ended.push_back(std::move(member.name));
        if (gone || !aftermath.outlived.empty()) return;
        aftermath.outlived = "processes the run started may outlive it: " + joined(left) +
                             (left.empty() || trouble.empty() ? "" : "; ") + trouble;
        return;
      }
      ::Sleep(wait_ms(pause));
    }
  } catch (const std::exception&) {
    if (aftermath.outlived.empty()) {
      aftermath.outlived = "processes the run started may outlive it: no memory to name them";
    }
  }
}

}  // namespace hook_chain
