// The one JSON reader: RapidJSON's SAX parser feeding an ordered_json document.
// Accepts NaN, Infinity and -Infinity as numbers; keeps 64-bit integers exact (signed
// and unsigned); rejects invalid UTF-8 and trailing content; keeps member order (a
// repeated key keeps its first position and its last value).
#pragma once

#include "common/json_text.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

namespace korvane::json_read {

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nesting deeper than this is refused, so that no text can exhaust the stack of the
// recursive writer or of callers walking the document.
inline constexpr int kMaxDepth = 512;

Json parse(std::string_view text);                  // throws ParseError
std::optional<Json> try_parse(std::string_view text) noexcept;

}  // namespace korvane::json_read
