// Decoding: decode_utf8_lossy against a plain decoder of maximal subparts, first_invalid_utf8
// against the offset of its first replacement, utf8_to_utf16 against a plain UTF-16 encoding of
// the plain decoder's text, and utf16_to_utf8 against a plain UTF-16 decoder, on the same bytes
// read as 16-bit units (lone and reversed surrogates among them, as Windows file names may hold).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "text.hpp"
#include "wide_text.hpp"

using namespace hook_chain_fuzz;

namespace {

std::string hex_units(std::u16string_view units) {
  std::string bytes;
  for (const char16_t unit : units) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  return hex(bytes);
}

// Valid UTF-8 as UTF-16: a code point below U+10000 as one unit, any other as a high surrogate
// (D800 + the top ten bits of its value less 0x10000) and a low one (DC00 + the bottom ten).
std::u16string plain_utf16(std::string_view utf8) {
  std::u16string units;
  for (const Utf8Unit& unit : utf8_units(utf8)) {
    const char32_t c = unit.code_point;
    if (c < 0x10000) {
      units += static_cast<char16_t>(c);
    } else {
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return units;
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 as UTF-8: a high surrogate with a low one after it is one code point; a surrogate
// without its partner is U+FFFD; any other unit is its own code point.
std::string plain_from_utf16(std::u16string_view units) {
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(text, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      append_utf8(text, 0xFFFD);
    } else {
      append_utf8(text, unit);
    }
  }
  return text;
}

// The bytes as 16-bit units, two bytes a unit. Fuzzed units seldom fall among the surrogates, so
// a first byte with its top two bits set makes a surrogate of the unit (its low three bits and
// the second byte give the rest): high or low, paired or not, in any order.
std::u16string units_of(std::string_view bytes) {
  std::u16string units;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const auto first = static_cast<std::uint8_t>(bytes[at]);
    const auto second = static_cast<std::uint8_t>(bytes[at + 1]);
    const unsigned top = (first & 0xC0) == 0xC0 ? 0xD8u | (first & 0x07u) : first;
    units += static_cast<char16_t>(top << 8 | second);
  }
  return units;
}

void check_from_utf16(std::u16string_view units) {
  const std::string utf8 = hook_chain::utf16_to_utf8(units);
  const std::string expected = plain_from_utf16(units);
  require(utf8 == expected, "utf16_to_utf8 replaces each unpaired surrogate with one U+FFFD", [&] {
    return "units    " + hex_units(units) + "\nutf8     " + hex(utf8) + "\nexpected " +
           hex(expected);
  });
  require(is_valid_utf8(utf8), "utf16_to_utf8 gives valid UTF-8",
          [&] { return "units " + hex_units(units) + "\nutf8 " + hex(utf8); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const PlainDecoding plain = plain_decode(bytes);
  const std::string decoded = hook_chain::decode_utf8_lossy(bytes);

  require(decoded == plain.text, "decode_utf8_lossy replaces each maximal subpart with one U+FFFD",
          [&] {
            return std::string("input    " + hex(bytes) + "\ndecoded  " + hex(decoded) +
                               "\nexpected " + hex(plain.text));
          });
  require(is_valid_utf8(decoded), "decode_utf8_lossy gives valid UTF-8",
          [&] { return std::string(hex(decoded)); });
  require(hook_chain::first_invalid_utf8(decoded) == std::nullopt,
          "first_invalid_utf8 finds nothing in decoded text",
          [&] { return std::string(hex(decoded)); });
  if (!plain.first_invalid) {
    require(decoded == bytes, "valid UTF-8 comes back byte for byte",
            [&] { return std::string(hex(bytes)); });
  }
  const std::optional<std::size_t> first = hook_chain::first_invalid_utf8(bytes);
  require(
      first == plain.first_invalid, "first_invalid_utf8 gives the first ill-formed offset", [&] {
        return std::string("input " + hex(bytes) + "\ngot " +
                           (first ? std::to_string(*first) : "none") + ", expected " +
                           (plain.first_invalid ? std::to_string(*plain.first_invalid) : "none"));
      });

  // The path conversions decode on their own: to UTF-16 as a plain encoder does, through UTF-16
  // and back gives the same text.
  const std::u16string wide = hook_chain::utf8_to_utf16(bytes);
  const std::u16string plain_wide = plain_utf16(plain.text);
  require(wide == plain_wide, "utf8_to_utf16 encodes as UTF-16 what decode_utf8_lossy decodes",
          [&] {
            return "input    " + hex(bytes) + "\nwide     " + hex_units(wide) + "\nexpected " +
                   hex_units(plain_wide);
          });
  const std::string back = hook_chain::utf16_to_utf8(wide);
  require(back == plain.text, "UTF-8 through UTF-16 and back decodes as decode_utf8_lossy does",
          [&] { return std::string("input " + hex(bytes) + "\nback  " + hex(back)); });

  check_from_utf16(units_of(bytes));
  return 0;
}
