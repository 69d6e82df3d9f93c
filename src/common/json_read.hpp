// The one JSON reader: RapidJSON's SAX parser feeding an ordered_json document, or any
// other consumer of its events (`read` with `Events`), under the same rules.
// Accepts NaN, Infinity and -Infinity as numbers; keeps 64-bit integers exact (signed
// and unsigned); rejects invalid UTF-8 and trailing content; keeps member order (a
// repeated key keeps its first position and its last value).
#pragma once

#include "common/json_text.hpp"

#include <cstdint>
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

// The events of one document, in text order. Numbers come typed: an integer that fits
// int64 as `integer`, one above it that fits uint64 as `unsigned_integer`, everything else
// (fractions, exponents, larger integers, NaN, ±Infinity) as `number`. Texts and keys are
// valid UTF-8 and live only for the call. Returning false stops reading at once.
class Events {
 public:
  virtual ~Events() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool integer(std::int64_t value) = 0;
  virtual bool unsigned_integer(std::uint64_t value) = 0;
  virtual bool number(double value) = 0;
  virtual bool text(std::string_view value) = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

enum class ReadOutcome { Complete, Stopped };

// Feeds `text` to `events`. Stopped when a handler returned false (nothing is said about
// the rest of the text); throws ParseError when the text is not one JSON document, exactly
// where `parse` would.
ReadOutcome read(std::string_view text, Events& events);

}  // namespace korvane::json_read
