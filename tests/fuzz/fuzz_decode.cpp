// Decoding: decode_utf8_lossy against a plain decoder of maximal subparts, first_invalid_utf8
// against the offset of its first replacement, and the UTF-16 conversions against both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "text.hpp"
#include "wide_text.hpp"

using namespace hook_chain_fuzz;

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

  // The path conversions decode on their own: through UTF-16 and back gives the same text.
  const std::u16string wide = hook_chain::utf8_to_utf16(bytes);
  const std::string back = hook_chain::utf16_to_utf8(wide);
  require(back == plain.text, "UTF-8 through UTF-16 and back decodes as decode_utf8_lossy does",
          [&] { return std::string("input " + hex(bytes) + "\nback  " + hex(back)); });
  return 0;
}
