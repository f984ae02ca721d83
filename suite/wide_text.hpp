// UTF-8 inside, the platform's own text at its boundaries: conversions between UTF-8 and UTF-16
// (Windows' wide text), and paths built from and turned back into UTF-8 without the narrow code
// page. Portable code, so the conversions are the same wherever they are tested.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace hook_chain {

namespace wide_text_detail {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes one code point from the front of `bytes` (not empty) and drops the bytes it used. A
// maximal invalid subpart of ill-formed UTF-8 decodes as one U+FFFD.
inline char32_t next_code_point(std::string_view& bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    bytes.remove_prefix(1);
    return lead;
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;  // the range the second byte must fall in
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    bytes.remove_prefix(1);
    return replacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool fits =
        i < bytes.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    if (!fits) {
      bytes.remove_prefix(i);
      return replacement;
    }
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  bytes.remove_prefix(length);
  return code_point;
}

inline void append_utf8(std::string& text, char32_t code_point) {
  if (code_point < 0x80) {
    text += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    text += static_cast<char>(0xC0 | (code_point >> 6));
    text += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    text += static_cast<char>(0xE0 | (code_point >> 12));
    text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (code_point >> 18));
    text += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace wide_text_detail

// UTF-8 to UTF-16, as any string of 16-bit units (std::u16string, or std::wstring on Windows).
// Each maximal invalid subpart of ill-formed input becomes one U+FFFD.
template <class Wide = std::u16string>
Wide utf8_to_utf16(std::string_view utf8) {
  using Unit = typename Wide::value_type;
  static_assert(sizeof(Unit) == 2, "UTF-16 needs 16-bit units");
  Wide wide;
  wide.reserve(utf8.size());
  while (!utf8.empty()) {
    const char32_t code_point = wide_text_detail::next_code_point(utf8);
    if (code_point < 0x10000) {
      wide += static_cast<Unit>(code_point);
    } else {
      wide += static_cast<Unit>(0xD800 + ((code_point - 0x10000) >> 10));
      wide += static_cast<Unit>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    }
  }
  return wide;
}

// UTF-16 (16-bit units of any character type) to UTF-8. An unpaired surrogate becomes U+FFFD.
template <class Unit>
std::string utf16_to_utf8(std::basic_string_view<Unit> wide) {
  static_assert(sizeof(Unit) == 2, "UTF-16 needs 16-bit units");
  std::string utf8;
  utf8.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto unit = static_cast<std::uint16_t>(wide[i]);
    char32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() &&
        static_cast<std::uint16_t>(wide[i + 1]) >= 0xDC00 &&
        static_cast<std::uint16_t>(wide[i + 1]) <= 0xDFFF) {
      code_point =
          0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint16_t>(wide[++i]) - 0xDC00);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      code_point = wide_text_detail::replacement;
    }
    wide_text_detail::append_utf8(utf8, code_point);
  }
  return utf8;
}

template <class Unit>
std::string utf16_to_utf8(const std::basic_string<Unit>& wide) {
  return utf16_to_utf8(std::basic_string_view<Unit>(wide));
}

namespace wide_text_detail {

template <class Native>
Native native_from_utf8(std::string_view utf8) {
  if constexpr (sizeof(typename Native::value_type) == 2) {
    return utf8_to_utf16<Native>(utf8);
  } else {
    return Native(utf8);
  }
}

template <class Native>
std::string utf8_from_native(const Native& native) {
  if constexpr (sizeof(typename Native::value_type) == 2) {
    return utf16_to_utf8(native);
  } else {
    return std::string(native);
  }
}

}  // namespace wide_text_detail

// A path from UTF-8 text. Where paths are narrow the bytes are taken as they are; where they are
// wide (Windows) the text is converted from UTF-8, never through the narrow code page.
inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(
      wide_text_detail::native_from_utf8<std::filesystem::path::string_type>(utf8));
}

// A path's text as UTF-8: the bytes themselves where paths are narrow, converted from UTF-16
// where they are wide.
inline std::string path_utf8(const std::filesystem::path& path) {
  return wide_text_detail::utf8_from_native(path.native());
}

// A path's text as UTF-8 with '/' between its parts, as path_utf8 converts it.
inline std::string generic_path_utf8(const std::filesystem::path& path) {
  return wide_text_detail::utf8_from_native(
      path.generic_string<std::filesystem::path::value_type>());
}

}  // namespace hook_chain
