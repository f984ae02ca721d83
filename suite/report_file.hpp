// Report files written whole or not at all. A report's path is often in a folder the tool under
// test can write to (the working folder it shares with the suite), so what stands there when the
// report is written is never trusted: the report goes into a file of its own beside the path and
// is then renamed over it, and a link, a folder, a FIFO or any other special file at the path is
// left alone and fails the write. One interface; the platform's part lives in
// report_file_<platform>.cpp beside this header.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// What stands at `path`, a link not followed: an empty text for nothing or a regular file, else
// what a report does not replace ("a symbolic link", "a folder", "a FIFO", "a special file"), or
// why that cannot be told.
std::string unreplaceable_entry(const std::filesystem::path& path);

// Writes `text` to `path`, an absolute path whose folder exists. The text goes into a new file
// beside it, of a name no other entry has (created exclusively, so never through a link and never
// opening a FIFO, and without blocking), which then takes the place of `path` in one rename: a
// reader of `path` sees the earlier file or the whole report, never part of one. Fails, leaving
// `path` as it was, when unreplaceable_entry names something there. Returns an empty text, or
// why the report was not written; a failed write leaves no file of its own behind.
std::string write_file_whole(const std::filesystem::path& path, std::string_view text);

}  // namespace hook_chain
