// Startup messages targeted at accounts that are merged away or deleted. A message's
// `user_ids_json` holds its targeting list as JSON text; an account that disappears must
// leave every list, and a message whose list would then be empty (or whose text cannot be
// read as a list but names the account) is disabled, so it never reaches someone else.
//
// A list is read the way the startup-message matcher reads it (client::json_list): every
// element as text (texts as they are, numbers in decimal, anything else as its compact JSON
// text), trimmed, empty ones dropped. A rewritten list is stored in that normal form, as
// JSON text with ", " between elements and non-ASCII characters escaped. Disabling sets
// `user_ids_json` to null, `enabled` to false and `deleted_at` to the current UTC time.
//
// These functions write inside the caller's write transaction and never commit.
#pragma once

#include "db/database.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

// Takes `user_id` out of every targeting list. With a `replacement` (account merge) each
// occurrence becomes the replacement and later repeats of any element are dropped, the
// first occurrence keeping its place; without one (account deletion) each occurrence is
// removed, and a list left empty disables its message. Messages whose list does not name
// the account are not touched.
void retarget_startup_messages(db::Session& db, const std::string& user_id,
                               const std::optional<std::string>& replacement);

// The messages that still target `user_id`: a list naming it as a trimmed element, or a
// text that is not a list and holds the id anywhere.
std::int64_t count_messages_targeting(db::Session& db, const std::string& user_id);

}  // namespace korvane
