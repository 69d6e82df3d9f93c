/*
 * Rewrites or disables startup messages whose targeting list names an account that is merged away
 * or deleted, and counts the messages that still name it. Both public functions first read every
 * message with a non-null list, parse each list, and fall back to a substring search when the text
 * is not a JSON list. The messages are gathered into a vector before any update, so the rewrites
 * cannot disturb the iteration.
 */
#include "auth/targeted_messages.hpp"

#include "client/client_lifecycle.hpp"
#include "common/json_read.hpp"
#include "db/record_mapping.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace korvane {
namespace {

struct TargetedMessage {
  std::string id;
  std::string text;
};

std::vector<TargetedMessage> targeted_messages(db::Session& db) {
  std::vector<TargetedMessage> messages;
  for (const db::Row& row : db.query("SELECT id, user_ids_json FROM client_messages "
                                     "WHERE user_ids_json IS NOT NULL ORDER BY id")) {
    messages.push_back({row.get<std::string>(0), row.get<std::string>(1)});
  }
  return messages;
}

// The trimmed elements of a list, or none when the text is not a JSON list.
std::optional<std::vector<std::string>> list_elements(const std::string& text) {
  const auto parsed = json_read::try_parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  // The text is parsed here only to tell a list from other JSON; the elements themselves come from
  // the matcher's own reader.
  return client::json_list(text);
}

void disable(db::Session& db, const std::string& message_id) {
  db::update(db, "client_messages",
             db::Changes().set("user_ids_json", nullptr).set("enabled", false).set("deleted_at", iso_time::now()),
             "id = ?", message_id);
}

void store_list(db::Session& db, const std::string& message_id, const std::vector<std::string>& ids) {
  const Json list(ids);
  db::update(db, "client_messages",
             db::Changes().set("user_ids_json", json_text::dump(list, {.spaced = true, .ascii = true})), "id = ?",
             message_id);
}

}  // namespace

void retarget_startup_messages(db::Session& db, const std::string& user_id,
                               const std::optional<std::string>& replacement) {
  for (const TargetedMessage& message : targeted_messages(db)) {
    auto ids = list_elements(message.text);
    if (!ids) {
      // Text that is not a list cannot be edited element by element, so a message that contains
      // the id anywhere in it is disabled.
      if (message.text.find(user_id) != std::string::npos) disable(db, message.id);
      continue;
    }
    if (std::find(ids->begin(), ids->end(), user_id) == ids->end()) continue;

    std::vector<std::string> kept;
    if (replacement) {
      std::set<std::string> seen;
      for (std::string& id : *ids) {
        if (id == user_id) id = *replacement;
        // With replacement c, [a, b, a] becomes [c, b]; with replacement b, [a, b] becomes [b].
        if (seen.insert(id).second) kept.push_back(std::move(id));
      }
    } else {
      // [a, b] becomes [b], while [a] leaves nothing and the message is disabled below.
      std::copy_if(ids->begin(), ids->end(), std::back_inserter(kept), [&](const std::string& id) { return id != user_id; });
    }
    if (kept.empty()) {
      disable(db, message.id);
    } else {
      store_list(db, message.id, kept);
    }
  }
}

std::int64_t count_messages_targeting(db::Session& db, const std::string& user_id) {
  std::int64_t count = 0;
  for (const TargetedMessage& message : targeted_messages(db)) {
    const auto ids = list_elements(message.text);
    const bool targets = ids ? std::find(ids->begin(), ids->end(), user_id) != ids->end()
                             : message.text.find(user_id) != std::string::npos;
    if (targets) ++count;
  }
  return count;
}

}  // namespace korvane
