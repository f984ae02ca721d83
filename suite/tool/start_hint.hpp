// Why a tool that exists could not be started, in its author's terms: a file without a run bit
// (chmod +x), a folder, or a script whose #! line names an interpreter that is not there (a
// carriage return at the line's end, left by an editor that writes CRLF line endings, is the
// usual cause) or that cannot be run.
#pragma once

#include <filesystem>
#include <string>

namespace hook_chain {

// The likely reason the start of `program` failed, led by "; ", to follow the system's own error
// text; an empty text when the program looks runnable and is no script, or its interpreter looks
// runnable. Reads the program's first line: call it only once a start has failed.
std::string start_failure_hint(const std::filesystem::path& program);

}  // namespace hook_chain
