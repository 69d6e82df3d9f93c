/*
 * Runs every string operation as a round trip through ICU's UTF-16 UnicodeString, using to_icu on
 * the way in and to_utf8 on the way out. Code-point stepping and encoding work on the raw bytes
 * with ICU's UTF-8 macros. The character tests read ICU's White_Space property or general
 * category.
 */
#include "common/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

namespace korvane::unicode {
namespace {

using Icu = icu::UnicodeString;

// fromUTF8 replaces malformed sequences with U+FFFD, which is what the header promises.
Icu to_icu(std::string_view utf8) { return Icu::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))); }

std::string to_utf8(const Icu& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Takes the ICU factory as a parameter so that nfkc and nfkd share one path. The factory hands
// back a shared instance, which is not deleted here. A failed lookup or a failed normalisation
// throws std::runtime_error naming the ICU error.
std::string normalize(std::string_view utf8, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = instance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalizer unavailable: ") + u_errorName(status));
  Icu result = normalizer->normalize(to_icu(utf8), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalisation failed: ") + u_errorName(status));
  return to_utf8(result);
}

// U_MASK turns the one general category of c into a single bit, so one mask can test several
// categories at once. For example, 'A' is Lu, whose bit lies within U_GC_L_MASK.
bool in_categories(char32_t c, std::uint32_t mask) {
  return (U_MASK(u_charType(static_cast<UChar32>(c))) & mask) != 0;
}

}  // namespace

std::string nfkc(std::string_view utf8) { return normalize(utf8, &icu::Normalizer2::getNFKCInstance); }
std::string nfkd(std::string_view utf8) { return normalize(utf8, &icu::Normalizer2::getNFKDInstance); }

std::string fold_case(std::string_view utf8) {
  Icu text = to_icu(utf8);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(text);
}

std::string to_lower(std::string_view utf8) {
  Icu text = to_icu(utf8);
  text.toLower(icu::Locale::getRoot());
  return to_utf8(text);
}

// *pos must be below utf8.size(), because the macro reads the byte at that index before checking.
// A malformed or truncated sequence still advances *pos by at least one byte, so a decoding loop
// always ends.
char32_t next_code_point(std::string_view utf8, std::size_t* pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  auto index = static_cast<int32_t>(*pos);
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(bytes, index, length, c);
  *pos = static_cast<std::size_t>(index);
  return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t code_point) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  // U8_APPEND reports an error for surrogates and for values above U+10FFFF. Those are written as
  // U+FFFD instead, and that recursive call cannot fail.
  U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(code_point), error);
  if (error) {
    append_utf8(out, U'\uFFFD');
    return;
  }
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_letter(char32_t c) { return in_categories(c, U_GC_L_MASK); }
bool is_number(char32_t c) { return in_categories(c, U_GC_N_MASK); }
bool is_mark(char32_t c) { return in_categories(c, U_GC_M_MASK); }
bool is_control_or_format(char32_t c) { return in_categories(c, U_GC_CC_MASK | U_GC_CF_MASK); }

}  // namespace korvane::unicode
