// Trimming and search: trim_white_space takes only Unicode white space, only from the ends, and
// all of it there; contains agrees with a plain byte-by-byte search. The first byte splits the
// rest into a text and a needle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "text.hpp"

using namespace hook_chain_fuzz;

namespace {

bool all_white_space(std::string_view bytes) {
  for (const Utf8Unit& unit : utf8_units(bytes)) {
    if (!unit.valid || !plain_white_space(unit.code_point)) return false;
  }
  return true;
}

void check_trim(std::string_view text) {
  const std::string_view trimmed = hook_chain::trim_white_space(text);
  const bool inside =
      trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size();
  require(inside || trimmed.empty(), "trim_white_space gives a part of its input",
          [&] { return std::string(hex(text)); });
  if (trimmed.empty()) {
    require(all_white_space(text), "trim_white_space empties only white space",
            [&] { return std::string(hex(text)); });
    return;
  }
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  const std::size_t end = begin + trimmed.size();
  require(all_white_space(text.substr(0, begin)), "trim_white_space takes only white space first",
          [&] { return std::string(hex(text)); });
  require(all_white_space(text.substr(end)), "trim_white_space takes only white space last",
          [&] { return std::string(hex(text)); });
  // All of it: the units of the input (the same from either end, since a lead byte never
  // continues a unit) that are left at the ends are no white space.
  const std::vector<Utf8Unit> units = utf8_units(text);
  for (const Utf8Unit& unit : units) {
    if (unit.offset == begin) {
      require(!unit.valid || !plain_white_space(unit.code_point),
              "trim_white_space leaves no white space first",
              [&] { return std::string(hex(text)); });
    }
    if (unit.offset + unit.length == end) {
      require(!unit.valid || !plain_white_space(unit.code_point),
              "trim_white_space leaves no white space last",
              [&] { return std::string(hex(text)); });
    }
  }
}

bool plain_contains(std::string_view text, std::string_view needle) {
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    std::size_t same = 0;
    while (same < needle.size() && text[at + same] == needle[same]) ++same;
    if (same == needle.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader reader(data, size);
  const std::size_t split = reader.byte();
  const std::string_view rest = reader.rest();
  const std::string_view text = rest.substr(0, split);
  const std::string_view needle = rest.substr(text.size());

  check_trim(rest);
  check_trim(text);
  // Text made of the needle around itself gives the search both a hit and near misses.
  require(hook_chain::contains(text, needle) == plain_contains(text, needle),
          "contains agrees with a plain search",
          [&] { return std::string("text " + hex(text) + "\nneedle " + hex(needle)); });
  require(hook_chain::contains(needle, text) == plain_contains(needle, text),
          "contains agrees with a plain search",
          [&] { return std::string("text " + hex(needle) + "\nneedle " + hex(text)); });
  const std::string around = std::string(text) + std::string(needle) + std::string(text);
  require(hook_chain::contains(around, needle), "contains finds what is there",
          [&] { return std::string("text " + hex(around) + "\nneedle " + hex(needle)); });
  return 0;
}
