// Unicode operations on UTF-8 text, backed by ICU: normalisation forms, full case folding
// and lower-casing, and the character classes that name cleaning and filtering rely on.
// Input that is not well-formed UTF-8 has each malformed sequence read as U+FFFD, so these
// functions never fail on client text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::unicode {

std::string nfkc(std::string_view utf8);
std::string nfkd(std::string_view utf8);
std::string fold_case(std::string_view utf8);  // full case folding ("ß" -> "ss")
std::string to_lower(std::string_view utf8);   // full lower-case mapping, no locale rules

// Decodes the code point at utf8[*pos] and advances *pos past it (U+FFFD when malformed).
char32_t next_code_point(std::string_view utf8, std::size_t* pos);
void append_utf8(std::string& out, char32_t code_point);

bool is_white_space(char32_t c);       // the Unicode White_Space property
bool is_letter(char32_t c);            // general categories L*
bool is_number(char32_t c);            // N*
bool is_mark(char32_t c);              // M*
bool is_control_or_format(char32_t c); // Cc or Cf

}  // namespace korvane::unicode
