// What a running case remembers for its failure report besides the failed check itself: the
// standard error of its most recent tool run. Kept per thread, for the case running on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hook_chain {

class CaseNotes {
 public:
  // Makes this the notes of the case running on the calling thread, until it is released.
  CaseNotes();
  ~CaseNotes();
  CaseNotes(const CaseNotes&) = delete;
  CaseNotes& operator=(const CaseNotes&) = delete;

  // Separated excerpt for the report, or an empty text when the last run wrote no stderr.
  std::string stderr_excerpt() const;

 private:
  friend void note_tool_stderr(std::string_view subcommand, std::string_view stderr_text);
  CaseNotes* previous_;
  std::string subcommand_;
  std::string stderr_;
};

// How much of the end of a tool's standard error a report shows.
inline constexpr std::size_t stderr_excerpt_limit = 4096;

// Records the standard error of a tool run for the case on this thread; no-op outside a case.
void note_tool_stderr(std::string_view subcommand, std::string_view stderr_text);

// The last `limit` bytes of `text` (valid UTF-8), cut forward to a character boundary.
std::string_view utf8_tail(std::string_view text, std::size_t limit);

}  // namespace hook_chain
