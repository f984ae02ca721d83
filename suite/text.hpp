// Text handling for what the tool prints and leaves behind: lossy and strict UTF-8 decoding,
// Unicode white-space trimming and byte-exact substring search.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hook_chain {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD. The result is
// always valid UTF-8; valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Offset of the first byte that does not start a well-formed UTF-8 sequence, or nothing when
// the bytes are valid UTF-8 throughout.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Whether a code point is in Unicode's White_Space set.
bool is_white_space(char32_t code_point);

// `text` (valid UTF-8) without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

// Case-sensitive, byte-exact substring test.
bool contains(std::string_view text, std::string_view needle);

}  // namespace hook_chain
