// Percent-encoding for URLs, queries and form bodies.
#pragma once

#include <optional>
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

}  // namespace korvane::url
