// Rendering: visible_controls and visible_on_one_line keep valid UTF-8 valid, leave no control a
// terminal could act on (no C0 control, DEL or C1 control; visible_controls keeps tab, line feed
// and carriage return, on one line nothing is kept), and every character is either kept or
// stands as its picture (C0, DEL) or its code point (C1, <U+009B>), so that turning those back
// into controls gives what the input gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "text.hpp"

using namespace hook_chain_fuzz;

namespace {

void check_rendering(std::string_view input, const std::string& shown, bool keeps_line_breaks,
                     std::string_view name) {
  const std::string what(name);
  const bool valid_input = is_valid_utf8(input);
  if (valid_input) {
    require(is_valid_utf8(shown), what + " keeps valid UTF-8 valid",
            [&] { return std::string("input " + hex(input) + "\nshown " + hex(shown)); });
  }
  const auto where = [&] { return std::string("input " + hex(input) + "\nshown " + hex(shown)); };
  for (const Utf8Unit& unit : utf8_units(shown)) {
    const char32_t c = unit.code_point;
    // An ill-formed part holds no character: every byte below 0x80 is a character of its own.
    if (!unit.valid) continue;
    const bool kept_line_break = keeps_line_breaks && (c == '\t' || c == '\n' || c == '\r');
    require(!is_c1(c) && (!is_c0_or_delete(c) || kept_line_break),
            what + " leaves no C0 control, DEL or C1 control", where);
  }
  require(without_pictures(shown) == without_pictures(input),
          what + " keeps each character or shows its picture", where);
  if (valid_input) {
    // Character by character: each the same, its picture or its code point.
    std::string expected;
    for (const Utf8Unit& unit : utf8_units(input)) {
      const char32_t c = unit.code_point;
      if (is_c0_or_delete(c) && !(keeps_line_breaks && (c == '\t' || c == '\n' || c == '\r'))) {
        append_utf8(expected, picture_of(c));
      } else if (is_c1(c)) {
        expected += c1_shown(c);
      } else {
        expected += input.substr(unit.offset, unit.length);
      }
    }
    require(shown == expected,
            what +
                " shows a C0 control or DEL as its picture, a C1 control as its code point, "
                "and keeps the rest",
            where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_rendering(input, hook_chain::visible_controls(input), true, "visible_controls");
  check_rendering(input, hook_chain::visible_on_one_line(input), false, "visible_on_one_line");
  // What reports do with what a tool printed: decode first, then draw.
  const std::string decoded = hook_chain::decode_utf8_lossy(input);
  const std::string line = hook_chain::visible_on_one_line(decoded);
  check_rendering(decoded, line, false, "visible_on_one_line of decoded text");
  require(line.find('\n') == std::string::npos, "one line holds no line feed",
          [&] { return std::string(hex(line)); });
  return 0;
}
