// What the harnesses share: a property check that ends the run with a message libFuzzer keeps
// beside the input that broke it, and plain versions of the UTF-8 rules, written from the rules
// themselves rather than from the suite's code, to hold that code against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain_fuzz {

inline std::string hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

// Ends the run: libFuzzer reports the abort as a crash and saves the input as crash-<sha1>.
// `detail` is printed as it is; callers hex-encode bytes that could upset a console.
[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "\n==== broken property: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

inline void require(bool holds, std::string_view property) {
  if (!holds) broken(property);
}

// `detail` gives the text shown with a broken property; it is called only then, so that building
// it costs nothing while the property holds.
template <class Detail>
void require(bool holds, std::string_view property, const Detail& detail) {
  if (!holds) broken(property, detail());
}

// One piece of a byte string as UTF-8 reads it: a well-formed character, or a maximal subpart of
// an ill-formed sequence (the longest start of it that some well-formed sequence starts with, and
// at least one byte).
struct Utf8Unit {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool valid = false;
  char32_t code_point = 0;
};

// Whether a sequence of `length` bytes whose first `known` bytes carry the bits `prefix` can still
// end as a well-formed character: the values its completions could take, a closed range, must meet
// the values that length may encode (no overlong form, no surrogate, nothing above U+10FFFF).
inline bool can_complete(std::uint32_t prefix, std::size_t known, std::size_t length) {
  const std::size_t missing_bits = 6 * (length - known);
  const std::uint32_t low = prefix << missing_bits;
  const std::uint32_t high = low | ((std::uint32_t{1} << missing_bits) - 1);
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  switch (length) {
    case 2:
      first = 0x80, last = 0x7FF;
      break;
    case 3:
      first = 0x800, last = 0xFFFF;
      break;
    default:
      first = 0x10000, last = 0x10FFFF;
      break;
  }
  const std::uint32_t from = low > first ? low : first;
  const std::uint32_t to = high < last ? high : last;
  if (from > to) return false;
  return !(length == 3 && from >= 0xD800 && to <= 0xDFFF);
}

inline std::vector<Utf8Unit> utf8_units(std::string_view bytes) {
  std::vector<Utf8Unit> units;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    Utf8Unit unit{at, 1, false, 0};
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) {
      unit.valid = true;
      unit.code_point = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4;
    }
    if (length != 0) {
      std::uint32_t value = lead & (0x7Fu >> length);
      if (can_complete(value, 1, length)) {
        std::size_t known = 1;
        while (known < length && at + known < bytes.size() && (byte(known) & 0xC0) == 0x80 &&
               can_complete((value << 6) | (byte(known) & 0x3F), known + 1, length)) {
          value = (value << 6) | (byte(known) & 0x3F);
          ++known;
        }
        unit.length = known;
        unit.valid = known == length;
        unit.code_point = unit.valid ? value : 0;
      }
    }
    units.push_back(unit);
    at += unit.length;
  }
  return units;
}

inline bool is_valid_utf8(std::string_view bytes) {
  for (const Utf8Unit& unit : utf8_units(bytes)) {
    if (!unit.valid) return false;
  }
  return true;
}

struct PlainDecoding {
  std::string text;
  std::optional<std::size_t> first_invalid;
};

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD; the rest is copied.
inline PlainDecoding plain_decode(std::string_view bytes) {
  PlainDecoding decoding;
  for (const Utf8Unit& unit : utf8_units(bytes)) {
    if (unit.valid) {
      decoding.text += bytes.substr(unit.offset, unit.length);
      continue;
    }
    decoding.text += "\xEF\xBF\xBD";
    if (!decoding.first_invalid) decoding.first_invalid = unit.offset;
  }
  return decoding;
}

inline void append_utf8(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The control characters a report shows as pictures: C0 and DEL. U+2400 + value, U+2421 for DEL.
inline bool is_c0_or_delete(char32_t c) { return c < 0x20 || c == 0x7F; }
inline char32_t picture_of(char32_t control) { return control == 0x7F ? 0x2421 : 0x2400 + control; }

// The C1 controls, U+0080 to U+009F, which a report shows as their code points: <U+0080>.
inline bool is_c1(char32_t c) { return c >= 0x80 && c <= 0x9F; }
inline std::string c1_shown(char32_t control) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  return std::string("<U+00") + digits[control >> 4] + digits[control & 0x0F] + ">";
}

// Every picture and every <U+0080> to <U+009F> back to its control character, the rest as it is
// (code points of valid UTF-8; the bytes of an ill-formed part are copied).
inline std::string without_pictures(std::string_view text) {
  std::string plain;
  const std::vector<Utf8Unit> units = utf8_units(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Utf8Unit& unit = units[i];
    const char32_t c = unit.code_point;
    const std::string_view from = text.substr(unit.offset);
    if (unit.valid && c >= 0x2400 && c <= 0x241F) {
      plain += static_cast<char>(c - 0x2400);
    } else if (unit.valid && c == 0x2421) {
      plain += '\x7F';
    } else if (from.size() >= 8 && from.starts_with("<U+00") && from[7] == '>' &&
               (from[5] == '8' || from[5] == '9') &&
               std::string_view("0123456789ABCDEF").find(from[6]) != std::string_view::npos) {
      const auto low = static_cast<char32_t>(std::string_view("0123456789ABCDEF").find(from[6]));
      append_utf8(plain, (from[5] == '8' ? 0x80 : 0x90) + low);
      i += 7;  // the rest of the eight ASCII characters
    } else {
      plain += text.substr(unit.offset, unit.length);
    }
  }
  return plain;
}

// Bytes as a report line shows them: decoded (U+FFFD for each maximal subpart), then every C0
// control and DEL as its picture, every C1 control as its code point.
inline std::string plain_on_one_line(std::string_view bytes) {
  const std::string text = plain_decode(bytes).text;
  std::string shown;
  for (const Utf8Unit& unit : utf8_units(text)) {
    if (is_c0_or_delete(unit.code_point)) {
      append_utf8(shown, picture_of(unit.code_point));
    } else if (is_c1(unit.code_point)) {
      shown += c1_shown(unit.code_point);
    } else {
      shown += text.substr(unit.offset, unit.length);
    }
  }
  return shown;
}

// Unicode's White_Space property, as listed in PropList.txt.
inline bool plain_white_space(char32_t c) {
  constexpr char32_t listed[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t w : listed) {
    if (c == w) return true;
  }
  return false;
}

// Reads the fuzzer's bytes front to back; past the end everything reads as zero or empty.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}
  bool done() const noexcept { return bytes_.empty(); }
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return value;
  }
  std::string bytes(std::size_t count) {
    const std::string_view taken = bytes_.substr(0, count);
    bytes_.remove_prefix(taken.size());
    return std::string(taken);
  }
  // A length byte, then that many bytes.
  std::string chunk() { return bytes(byte()); }
  std::string_view rest() const noexcept { return bytes_; }

 private:
  std::string_view bytes_;
};

}  // namespace hook_chain_fuzz
