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

// `text` (valid UTF-8) as a report shows it: each control character that a C string would cut
// short (NUL) or that a console or an XML report would not show (the other C0 controls but tab,
// line feed and carriage return, and DEL) becomes its picture from the Control Pictures block,
// U+2400 for NUL up to U+241F, and U+2421 for DEL. Each C1 control, which some terminals act on
// (U+009B starts a control sequence, U+009D an operating-system command), has no picture and
// becomes its code point in ASCII, <U+0080> up to <U+009F>. Everything else is kept as it is: a
// picture or a "<U+009B>" the text held already reads the same as the control.
std::string visible_controls(std::string_view text);

// As visible_controls, but tab, line feed and carriage return become their pictures too, so that
// the text stays on one line.
std::string visible_on_one_line(std::string_view text);

// A count and its unit, singular for one: "1 byte", "0 bytes", "2 bytes". `unit` is the singular
// and takes an "s" for every other count.
std::string count_of(std::size_t count, std::string_view unit);

// The first `limit` bytes of `text`, cut back to a character boundary when the cut would split a
// UTF-8 sequence.
std::string_view utf8_head(std::string_view text, std::size_t limit);

}  // namespace hook_chain
