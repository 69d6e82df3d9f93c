// How riders appear to each other: the public display name derived from a user's nickname
// and account name, validation of a submitted nickname, the filter that keeps offensive
// names out of public view, and the public user payload.
//
// Everything here is pure: it reads the `users` fields id, name, nickname, avatar_url,
// weight_kg and ftp and writes nothing. A stored name that fails the filter is hidden, never
// changed. Only `normalize_nickname` fails, with a NicknameError carrying the message that
// the profile endpoint answers as its 422 detail.
#pragma once

#include "common/json_text.hpp"
#include "db/records.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::size_t MAX_NICKNAME_LENGTH = 32;  // code points, after cleaning
inline constexpr std::string_view DEFAULT_RIDER_NAME = "Guest Rider";

class NicknameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// NFKC; Cc and Cf characters removed (tab and line breaks vanish without a blank, as do
// zero-width characters); runs of white space become one blank; trimmed.
std::string clean_display_text(std::string_view text);

// The form names are filtered in: NFKD, full case folding, look-alikes translated
// (0→o 1→i 3→e 4→a 5→s 7→t @→a $→s !→i), then only a-z and 0-9 kept. Empty for a name
// in a script without Latin letters, which therefore always passes the filter.
std::string canonical_name(std::string_view text);

// True when the canonical form holds one of the disallowed fragments as a substring.
bool contains_disallowed_name_part(std::string_view text);

// The user's nickname as others may see it: cleaned, non-empty and allowed; else none.
std::optional<std::string> public_nickname(const db::User& user);

// A submitted nickname → the nickname to store (none clears it). Checks in this order:
// length (after cleaning), characters (letters, numbers, underscore, blank, period,
// apostrophe, hyphen; combining marks are refused), disallowed fragments.
std::optional<std::string> normalize_nickname(const std::optional<std::string>& value);

// The public nickname, else the cleaned account name when non-empty and allowed, else
// "Guest Rider".
std::string public_display_name(const db::User& user);

// {"id", "name", "nickname", "avatar_url"}: how every user object of the API begins.
Json public_identity_members(const db::User& user);
// public_identity_members followed by "weight_kg" and "ftp".
Json public_user_payload(const db::User& user);

}  // namespace korvane
