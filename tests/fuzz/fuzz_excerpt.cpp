// Excerpts: utf8_head and utf8_tail keep within their limit, return a prefix or a suffix of their
// input, never split a character of valid UTF-8, and keep as much as the limit allows. The first
// two bytes give the limit, the rest is the text; the text is also tried decoded, as reports pass
// it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "case_notes.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"

using namespace hook_chain_fuzz;

namespace {

void check_excerpts(std::string_view text, std::size_t limit) {
  const auto detail = [&] { return "text " + hex(text) + "\nlimit " + std::to_string(limit); };
  const std::string_view head = hook_chain::utf8_head(text, limit);
  const std::string_view tail = hook_chain::utf8_tail(text, limit);
  require(head.size() <= limit, "utf8_head keeps within its limit", detail);
  require(tail.size() <= limit, "utf8_tail keeps within its limit", detail);
  require(text.size() > limit || (head == text && tail == text),
          "text within the limit is kept whole", detail);
  require(head.data() == text.data() && head.size() <= text.size(),
          "utf8_head gives a prefix of its input", detail);
  require(tail.data() + tail.size() == text.data() + text.size() && tail.size() <= text.size(),
          "utf8_tail gives a suffix of its input", detail);
  if (!is_valid_utf8(text)) return;

  require(is_valid_utf8(head), "utf8_head splits no character", detail);
  require(is_valid_utf8(tail), "utf8_tail splits no character", detail);
  // As much as fits: the character after the head, or before the tail, would not.
  const std::vector<Utf8Unit> units = utf8_units(text);
  for (const Utf8Unit& unit : units) {
    if (unit.offset == head.size()) {
      require(head.size() + unit.length > limit, "utf8_head keeps every character that fits",
              detail);
    }
    if (unit.offset + unit.length == text.size() - tail.size()) {
      require(tail.size() + unit.length > limit, "utf8_tail keeps every character that fits",
              detail);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader reader(data, size);
  const std::size_t limit = std::size_t{reader.byte()} << 8 | reader.byte();
  const std::string_view text = reader.rest();
  check_excerpts(text, limit);
  check_excerpts(text, limit % (text.size() + 1));
  check_excerpts(hook_chain::decode_utf8_lossy(text), limit % (text.size() + 1));
  return 0;
}
