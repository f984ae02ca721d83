#include "text.hpp"

#include <cstdint>

namespace hook_chain {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at `at`, or the length of the maximal
// subpart of an ill-formed one as a negative number (at least one byte is always consumed).
// Follows the table of well-formed byte sequences: the second byte's range depends on the lead.
int sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t position = at + static_cast<std::size_t>(i);
    if (position >= bytes.size()) return -i;
    const std::uint8_t next = byte(position);
    const bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return -i;
  }
  return length;
}

char32_t decode_at(std::string_view text, std::size_t at, int length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Start of the code point that ends just before `end` in valid UTF-8.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Copy the longest valid run in one piece; replace the ill-formed part that ends it.
    const std::size_t run_start = at;
    int length = 0;
    while (at < bytes.size() && (length = sequence_length(bytes, at)) > 0) {
      at += static_cast<std::size_t>(length);
    }
    text.append(bytes.substr(run_start, at - run_start));
    if (at < bytes.size()) {
      text.append(replacement_character);
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int length = sequence_length(bytes, at);
    if (length < 0) return at;
    at += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int length = sequence_length(text, begin);
    if (length < 0 || !is_white_space(decode_at(text, begin, length))) break;
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    const int length = sequence_length(text, start);
    if (length != static_cast<int>(end - start) || !is_white_space(decode_at(text, start, length)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

namespace {

bool is_hidden_control(unsigned char c, bool keep_line_breaks) {
  if (keep_line_breaks && (c == '\t' || c == '\n' || c == '\r')) return false;
  return c < 0x20 || c == 0x7F;
}

// A C1 control, U+0080 to U+009F, is C2 80 to C2 9F in UTF-8. C2 only ever leads a sequence, so
// the test holds at any byte, in text that is not valid UTF-8 as well.
bool starts_c1_control(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

std::string with_control_pictures(std::string_view text, bool keep_line_breaks) {
  constexpr std::string_view hex_digits = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (starts_c1_control(text, at)) {
      // No picture exists for these: the code point in plain ASCII, <U+0080> to <U+009F>.
      const auto value = static_cast<unsigned char>(text[++at]);
      shown += "<U+00";
      shown.push_back(hex_digits[value >> 4]);
      shown.push_back(hex_digits[value & 0x0F]);
      shown.push_back('>');
      continue;
    }
    if (!is_hidden_control(byte, keep_line_breaks)) {
      shown.push_back(c);
      continue;
    }
    // U+2400 + the control's value (U+2421 for DEL) is E2 90 80+value in UTF-8.
    const unsigned char offset = byte == 0x7F ? 0x21 : byte;
    shown += "\xE2\x90";
    shown.push_back(static_cast<char>(0x80 + offset));
  }
  return shown;
}

}  // namespace

std::string visible_controls(std::string_view text) { return with_control_pictures(text, true); }

std::string visible_on_one_line(std::string_view text) {
  return with_control_pictures(text, false);
}

std::string_view utf8_head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const auto continues = [&](std::size_t at) {
    return (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80;
  };
  // Back off over the continuation bytes to the lead of the character the cut would split; with
  // no lead within reach the bytes are no UTF-8 there, and the cut stays where it was. So it does
  // when what starts there ends before the cut (a stray continuation byte splits nothing).
  std::size_t end = limit;
  for (int back = 0; back < 3 && end > 0 && continues(end); ++back) --end;
  if (continues(end)) return text.substr(0, limit);
  const auto lead = static_cast<std::uint8_t>(text[end]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return text.substr(0, end + length > limit ? end : limit);
}

std::string count_of(std::size_t count, std::string_view unit) {
  std::string text = std::to_string(count) + " ";
  text += unit;
  if (count != 1) text += 's';
  return text;
}

}  // namespace hook_chain
