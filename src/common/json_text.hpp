// The one JSON writer. Every JSON text the server produces goes through `dump` with one of
// the named forms below, because peers and stored files depend on exact layouts that
// nlohmann's own dump does not give (float layout, separators, ASCII escapes, NaN tokens).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace korvane {

using Json = nlohmann::ordered_json;

namespace json_text {

// How NaN and ±Infinity are written: JSON has no such values.
enum class NonFinite {
  Null,    // written as null (HTTP answers)
  Tokens,  // written as the bare tokens NaN, Infinity, -Infinity (WebSocket, sample logs)
};

struct Options {
  int indent = -1;             // < 0: one line; >= 0: that many spaces per level, "," + newline
  bool spaced = false;         // one line with ", " and ": " instead of "," and ":"
  bool ascii = false;          // escape every non-ASCII character as \uXXXX (surrogate pairs)
  bool sort_keys = false;      // members of every object sorted by key (byte order of UTF-8)
  NonFinite non_finite = NonFinite::Null;
};

// Serialises `value`; throws std::invalid_argument on invalid UTF-8 in a string.
std::string dump(const Json& value, const Options& options);
void dump_to(std::string& out, const Json& value, const Options& options);

// Appends a finite double in its shortest round-trip form: decimal notation with at least
// one digit after the point when 1e-4 <= |x| < 1e16 ("0.0", "45.0", "0.0001"), otherwise
// exponent notation with a sign and at least two digits ("1e-05", "1e+16", "1.5e+20").
void append_double(std::string& out, double value);

// Appends `text` as a quoted JSON string (escapes as in Options::ascii).
void append_string(std::string& out, std::string_view text, bool ascii);

// The named forms.
std::string http(const Json& value);         // compact, UTF-8 as is, non-finite as null
std::string ws(const Json& value);           // compact, UTF-8 as is, non-finite as tokens
std::string log_line(const Json& value);     // ", " / ": ", ASCII-only, tokens (sample log)
// The two indented forms write non-finite numbers as tokens, so a stored document reads
// back (json_read) to the same values.
std::string file_store(const Json& value);   // sorted keys, indent 2, ASCII-only
std::string pretty_ascii(const Json& value); // indent 2, order kept, ASCII-only
inline constexpr std::size_t kAnalyticsMetadataLimit = 8192;
std::string analytics(const Json& value);    // sorted, compact, ASCII-only, tokens, cut at 8192 chars

}  // namespace json_text
}  // namespace korvane
