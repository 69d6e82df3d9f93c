// Percent-encoding for URLs, queries and form bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::url {

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except A-Z a-z 0-9 and "-._~" plus the bytes in `safe`.
std::string quote(std::string_view text, std::string_view safe = "/");
// As quote with safe "", but a blank becomes "+" (form encoding).
std::string quote_plus(std::string_view text);
// "k=v&k2=v2" with quote_plus on names and values (application/x-www-form-urlencoded).
std::string encode_form(const Params& params);

// Decodes %XX escapes (and "+" as a blank when plus_as_space). Malformed escapes are kept
// as they stand. The result may be any bytes; callers check UTF-8 where it matters.
std::string unquote(std::string_view text, bool plus_as_space);
// Splits "a=1&b=2" into pairs in order, decoding both sides with plus_as_space; empty
// pieces are skipped, a piece without "=" has an empty value.
Params parse_query(std::string_view query);

// A form body that parse_form refuses; what() names the problem.
class FormError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct FormLimits {
  std::size_t max_bytes = 8192;  // of the encoded body
  std::size_t max_fields = 16;
};

// A strict, bounded reading of an application/x-www-form-urlencoded body as browsers write
// it: "name=value" pairs joined by "&", each with exactly one "=" and a non-empty name;
// names and values hold only A-Z a-z 0-9 "*-._~", "+" (a blank) and "%XX" escapes of two
// hex digits; no empty pair, no name twice; names and decoded values are UTF-8. An empty
// body has no fields. Throws FormError (never a partial result); the pairs keep their
// order.
Params parse_form(std::string_view body, const FormLimits& limits = {});

}  // namespace korvane::url
