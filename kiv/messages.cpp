/*
 * Turns inbox files into messages, and messages into the hook's output. read_inbox lists the
 * folder, sorts the names and parses each file it can read; render_hook_output puts the block from
 * render_context into a JSON object. Message text is therefore escaped twice: for the XML block,
 * then by the JSON library for the string that holds the block.
 */
#include "kiv/messages.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kiv/paths.hpp"
#include "kiv/system.hpp"

namespace kiv {

namespace {

constexpr std::string_view kReplyHeader = "__REPLY_TO__:";
constexpr std::string_view kUnknownSender = "unknown";

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass over the input, so the ampersands it adds are not escaped again: a<b&c becomes
  // a&lt;b&amp;c.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Message parse_inbox_message(std::string_view content) {
  if (!content.starts_with(kReplyHeader)) {
    return Message{.from = std::string(kUnknownSender), .body = std::string(content)};
  }
  content.remove_prefix(kReplyHeader.size());
  const auto newline = content.find('\n');
  // Without a line feed, newline is npos and substr takes all that is left: the whole rest is the
  // sender and the body is empty.
  std::string_view sender = content.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : content.substr(newline + 1);
  // Accepts a header line ending in CR LF: "__REPLY_TO__:bob\r\nhi" gives "bob" and "hi". Carriage
  // returns in the body are kept.
  if (sender.ends_with('\r')) sender.remove_suffix(1);
  if (sender.empty()) sender = kUnknownSender;
  return Message{.from = std::string(sender), .body = std::string(body)};
}

// A file named just ".msg" does not count, since std::filesystem sees a leading dot as part of the
// stem.
bool is_inbox_message_name(const std::filesystem::path& path) { return path.extension() == ".msg"; }

std::vector<InboxFile> read_inbox(const std::filesystem::path& inbox, const Warn& warn) {
  namespace fs = std::filesystem;
  std::vector<fs::path> names;
  std::error_code ec;
  const std::vector<system::FolderEntry> entries = system::list_folder(inbox, ec);
  if (ec == std::errc::no_such_file_or_directory && entries.empty()) return {};
  for (const auto& entry : entries) {
    if (is_inbox_message_name(entry.name) && entry.regular_file) {
      names.push_back(inbox / entry.name);
    }
  }
  // A listing that broke off is reported, but the names gathered before the error are still read.
  if (ec && warn) warn("cannot list " + utf8_of(inbox) + ": " + ec.message());
  // Names compare as text, not as numbers, so "10.msg" comes before "9.msg".
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  std::vector<InboxFile> files;
  for (auto& name : names) {
    try {
      files.push_back(InboxFile{.path = name, .message = parse_inbox_message(read_file(name))});
    } catch (const std::exception& e) {
      // The unreadable file is missing from the result, so a drain, which removes only the files
      // returned here, leaves it in place.
      if (warn) warn(e.what());
    }
  }
  return files;
}

std::string render_context(std::span<const Message> messages) {
  std::string block = "<kiv_messages>\n";
  for (const auto& message : messages) {
    block += "<message from=\"";
    block += xml_escape(message.from);
    block += "\">";
    block += xml_escape(message.body);
    block += "</message>\n";
  }
  block += "</kiv_messages>";
  return block;
}

std::string render_hook_output(std::span<const Message> messages) {
  nlohmann::ordered_json output;
  output["hookSpecificOutput"]["hookEventName"] = "PostToolUse";
  output["hookSpecificOutput"]["additionalContext"] = render_context(messages);
  // Bytes that are not valid UTF-8 become replacement characters; with the default handler dump
  // would throw. The indent of -1 keeps the object on one line.
  return output.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kiv
