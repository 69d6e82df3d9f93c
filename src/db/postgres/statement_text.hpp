// Statement text and parameters as PostgreSQL takes them.
//
// The database layer writes parameters the SQLite way: "?" and ":name", bound in the order
// of their first appearance (a name used twice is one parameter). PostgreSQL numbers them:
// "$1", "$2". `translate_placeholders` rewrites the first into the second, leaving alone
// what sits in string literals ('...', E'...', $tag$...$tag$), quoted names ("..."),
// comments (-- and /* */) and casts ("::"). SQL written with "$n" already passes through.
// A "?" is always a parameter: the jsonb operators "?", "?|", "?&" are not available
// through this layer (JSON columns are TEXT).
//
// Parameters travel in text form: integers in decimal, doubles in their shortest exact
// form ("NaN", "Infinity" and "-Infinity" included), text as it is. PostgreSQL text cannot
// hold a NUL character, and libpq passes text parameters as C strings: a NUL would cut the
// value short unnoticed, so it is refused.
#pragma once

#include "db/database.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::db::postgres {

struct TranslatedStatement {
  std::string text;    // with $1, $2, ...
  int parameters = 0;  // how many values it takes
};

// Throws std::logic_error for a text that mixes "$n" with "?" or ":name", and for "?NNN".
TranslatedStatement translate_placeholders(std::string_view sql);

// Parameter values in libpq's text form, alive as long as this object and `values`.
class TextParameters {
 public:
  // Throws DatabaseError (SQLITE_MISMATCH, SQLSTATE 22021) for text holding a NUL.
  explicit TextParameters(std::span<const Value> values);
  TextParameters(const TextParameters&) = delete;
  TextParameters& operator=(const TextParameters&) = delete;

  int size() const { return static_cast<int>(pointers_.size()); }
  const char* const* values() const { return pointers_.data(); }

 private:
  std::vector<std::string> numbers_;  // the text of numeric values
  std::vector<const char*> pointers_;  // null for NULL
};

// The shortest text that PostgreSQL's float8 input reads back as exactly `value`.
std::string double_text(double value);

}  // namespace korvane::db::postgres
