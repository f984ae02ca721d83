// Rendering: visible_controls and visible_on_one_line keep valid UTF-8 valid, leave no hidden
// control (visible_controls keeps tab, line feed and carriage return; on one line nothing is
// kept), and every character is either kept or stands as its picture, so that turning the pictures
// back into controls gives what the input gives.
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
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_c0_or_delete(byte)) continue;
    const bool kept_line_break = keeps_line_breaks && (c == '\t' || c == '\n' || c == '\r');
    require(kept_line_break, what + " leaves no hidden control",
            [&] { return std::string("input " + hex(input) + "\nshown " + hex(shown)); });
  }
  require(without_pictures(shown) == without_pictures(input),
          what + " keeps each character or shows its picture",
          [&] { return std::string("input " + hex(input) + "\nshown " + hex(shown)); });
  if (valid_input) {
    // Character by character: the same count of characters, each the same or its picture.
    const auto in = utf8_units(input);
    const auto out = utf8_units(shown);
    require(in.size() == out.size(), what + " shows one character for each",
            [&] { return std::string("input " + hex(input) + "\nshown " + hex(shown)); });
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char32_t c = in[i].code_point;
      const bool hidden =
          is_c0_or_delete(c) && !(keeps_line_breaks && (c == '\t' || c == '\n' || c == '\r'));
      require(out[i].code_point == (hidden ? picture_of(c) : c),
              what + " shows a control as its picture and keeps the rest",
              [&] { return std::string("input " + hex(input) + "\nshown " + hex(shown)); });
    }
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
