// Messages as the hooks see them: inbox files, XML escaping and the hook's JSON output.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/io.hpp"

namespace kiv {

struct Message {
  std::string from;
  std::string body;
};

struct InboxFile {
  std::filesystem::path path;
  Message message;
};

// Escapes & < > " and ' so that text is safe both as element content and as an attribute.
std::string xml_escape(std::string_view text);

// An inbox file is "__REPLY_TO__:<sender>\n<body>". Without that header the sender is
// "unknown" and the whole content is the body.
Message parse_inbox_message(std::string_view content);

// True for names whose extension is exactly ".msg".
bool is_inbox_message_name(const std::filesystem::path& path);

// The message files of an inbox in name order. A missing inbox is empty; a file that cannot
// be read is reported through warn and left out.
std::vector<InboxFile> read_inbox(const std::filesystem::path& inbox, const Warn& warn);

// <kiv_messages> block with one <message from="..."> element per message, one per line.
std::string render_context(std::span<const Message> messages);

// The PostToolUse hook output: one JSON object and a line feed.
std::string render_hook_output(std::span<const Message> messages);

}  // namespace kiv
