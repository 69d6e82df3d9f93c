// Small UTF-8 text helpers. Lengths and cuts count code points, the way users and the
// documented limits ("at most 64 characters") count characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::text {

bool is_valid_utf8(std::string_view s);
// The UTF-8 sequence starting at s[i]: its length in bytes (0 when it is not valid UTF-8:
// a bad lead or continuation byte, a cut sequence, an overlong form, a surrogate or a
// value beyond U+10FFFF), and its code point in *code when given.
std::size_t sequence_length(std::string_view s, std::size_t i, std::uint32_t* code = nullptr);
std::size_t length(std::string_view utf8);                        // code points
std::string_view truncate(std::string_view utf8, std::size_t max_code_points);
// Strips leading and trailing white space: ASCII blanks, \t \n \v \f \r, \x1c-\x1f, and
// the Unicode white-space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string_view strip(std::string_view utf8);
// Whether `code` is one of the white-space characters that strip removes.
bool is_white_space(std::uint32_t code);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace korvane::text
