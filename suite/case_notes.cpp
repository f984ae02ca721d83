#include "case_notes.hpp"

namespace hook_chain {
namespace {

thread_local CaseNotes* current_notes = nullptr;

}  // namespace

CaseNotes::CaseNotes() : previous_(current_notes) { current_notes = this; }

CaseNotes::~CaseNotes() { current_notes = previous_; }

std::string CaseNotes::stderr_excerpt() const {
  if (stderr_.empty()) return {};
  const std::string_view tail = utf8_tail(stderr_, stderr_excerpt_limit);
  std::string excerpt = "\n\n--- standard error of the last tool run (" + subcommand_;
  excerpt += tail.size() < stderr_.size() ? ", last 4 KiB" : "";
  excerpt += ") ---\n";
  excerpt += tail;
  return excerpt;
}

void note_tool_stderr(std::string_view subcommand, std::string_view stderr_text) {
  if (current_notes == nullptr) return;
  current_notes->subcommand_ = subcommand;
  current_notes->stderr_ = stderr_text;
}

std::string_view utf8_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace hook_chain
