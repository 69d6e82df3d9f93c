/*
 * Carries out the client endpoints between validation and the answer. Request texts are cleaned by
 * sanitize_plain, or by analytics::sanitize_text for sessions. Startup messages pass through a
 * dismissal set and message_matches, which combines version ordering (version_key, compare_parts,
 * compare_versions) with json_list targeting lists. The session functions hand their work to
 * analytics and shape the reply. Only submit_feedback commits here: its file is written first, its
 * index row is committed, and then the e-mail and event are recorded in later work.
 */
#include "client/client_lifecycle.hpp"

#include "client/analytics.hpp"
#include "client/feedback_index.hpp"
#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "storage/feedback_files.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

namespace korvane::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The characters sanitize_plain keeps: tab, LF, CR, printable ASCII and U+00A0 through U+FFFD. For
// example, U+007F and anything above U+FFFF are dropped.
bool kept_plain(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xfffd);
}

// Plain cleaning where an empty result means "none".
std::optional<std::string> optional_plain(const std::optional<std::string>& value, std::size_t max_len) {
  if (!value) return std::nullopt;
  std::string cleaned = sanitize_plain(*value, max_len);
  // A value that cleans to nothing (for example "   ") becomes none, so callers never store an
  // empty string for an optional field.
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// The decimal form of a part made only of Nd digits (leading zeros dropped), or none.
std::optional<std::string> decimal_digits(std::string_view part) {
  std::string digits;
  for (std::size_t pos = 0; pos < part.size();) {
    const char32_t c = unicode::next_code_point(part, &pos);
    const auto cp = static_cast<UChar32>(c);
    // Any character that is not Unicode Nd ends the attempt, so "1a" or "rc1" becomes a text part
    // instead.
    if (u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    const int value = u_charDigitValue(cp);
    // Guards against an Nd character whose digit value falls outside 0 to 9, so only single
    // decimal digits are appended.
    if (value < 0 || value > 9) return std::nullopt;
    // Leading zeros are skipped so "007" yields "7". Digits from other scripts are appended as
    // their ASCII equivalents.
    if (digits.empty() && value == 0) continue;
    digits += static_cast<char>('0' + value);
  }
  // A part made only of zeros, such as "000", drops every digit and becomes "0" again.
  if (digits.empty()) digits = "0";
  return digits;
}

// This relies on integer texts having no leading zeros, so length decides first: "10" against "9"
// gives sizes 2 and 1, so the result is 1. Equal-length digit strings compare bytewise, which
// matches numeric order. An integer against a text compares as texts: "10" against "9a" gives -1
// because '1' < '9'.
int compare_parts(const VersionPart& a, const VersionPart& b) {
  if (a.is_integer && b.is_integer) {
    // Both without leading zeros: the longer number is the larger.
    if (a.text.size() != b.text.size()) return a.text.size() < b.text.size() ? -1 : 1;
  }
  // Texts (and an integer against a text) compare by code points, which for UTF-8 is the
  // order of the bytes.
  const int order = a.text.compare(b.text);
  // Narrows std::string::compare's arbitrary sign to exactly -1, 0 or 1.
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Builds the text form of one json_list element. Integers are read by their signedness so large
// unsigned values are not read as signed. NaN and infinities get fixed spellings. Booleans, null,
// objects and arrays go through json_text::http.
std::string element_text(const Json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_number_integer()) {
    return element.is_number_unsigned() ? std::to_string(element.get<std::uint64_t>())
                                        : std::to_string(element.get<std::int64_t>());
  }
  if (element.is_number_float()) {
    const double number = element.get<double>();
    if (std::isnan(number)) return "nan";
    if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
    std::string text;
    json_text::append_double(text, number);
    return text;
  }
  return json_text::http(element);
}

bool listed(const std::vector<std::string>& list, const std::optional<std::string>& value) {
  // An absent value is never listed, so a non-empty list rejects a client that sent no platform or
  // arch.
  return value && std::find(list.begin(), list.end(), *value) != list.end();
}

// A time that the database form can hold and read back (years 1 to 9999).
bool storable(UtcTime t) {
  // The time is floored to whole days before its calendar year is taken. A year such as 10000
  // fails the check.
  const std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(t));
  const int year = static_cast<int>(ymd.year());
  return year >= 1 && year <= 9999;
}

// Each 'Z' anywhere in the text, not only at the end, is replaced by "+00:00". A text that does
// not parse, or whose UTC year lies outside 1 to 9999, falls back to the current time instead of
// failing the request.
UtcTime dismissal_time(std::string_view sent) {
  std::string text;
  text.reserve(sent.size());
  for (char c : sent) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  if (const auto parsed = iso_time::parse(text)) {
    const UtcTime utc = parsed->utc();
    if (storable(utc)) return utc;
  }
  return iso_time::now();
}

}  // namespace

// The order matters. Tags are removed before characters are filtered, and filtering happens before
// trimming, so blanks left by a removed tag are trimmed too. Truncation comes last, so the limit
// counts only characters that were kept.
std::string sanitize_plain(std::string_view text, std::size_t max_len) {
  const std::string untagged = analytics::strip_tags(text);
  std::string kept;
  kept.reserve(untagged.size());
  for (std::size_t pos = 0; pos < untagged.size();) {
    const char32_t c = unicode::next_code_point(untagged, &pos);
    if (kept_plain(c)) unicode::append_utf8(kept, c);
  }
  std::string_view trimmed = text::strip(kept);
  if (max_len != 0) trimmed = text::truncate(trimmed, max_len);
  return std::string(trimmed);
}

std::vector<VersionPart> version_key(std::string_view version) {
  std::vector<VersionPart> key;
  const std::string_view trimmed = text::strip(version);
  std::size_t start = 0;
  // The `<=` lets the last part be read. A trailing separator produces an empty part that is
  // dropped, and `start = end + 1` then passes the size and ends the loop. Example: "1.2.0-RC1"
  // gives int 1, int 2, int 0 and text "rc1". An empty or blank version gives an empty key.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find_first_of(".-+_", start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view part = trimmed.substr(start, end - start);
    if (!part.empty()) {
      if (auto digits = decimal_digits(part)) {
        key.push_back(VersionPart{true, std::move(*digits)});
      } else {
        key.push_back(VersionPart{false, unicode::to_lower(part)});
      }
    }
    start = end + 1;
  }
  return key;
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto left = version_key(a);
  const auto right = version_key(b);
  // Padding with integer 0 makes "1.2" equal "1.2.0". Against "1.2.0-beta", the fourth pair is
  // text "beta" against "0" and compares as texts; 'b' > '0', so the suffixed version is larger.
  const VersionPart zero{true, "0"};
  const std::size_t length = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < length; ++i) {
    const VersionPart& x = i < left.size() ? left[i] : zero;
    const VersionPart& y = i < right.size() ? right[i] : zero;
    if (const int order = compare_parts(x, y); order != 0) return order;
  }
  return 0;
}

std::vector<std::string> json_list(const std::optional<std::string>& text) {
  std::vector<std::string> list;
  if (!text || text->empty()) return list;
  const auto parsed = json_read::try_parse(*text);
  if (!parsed || !parsed->is_array()) return list;
  for (const Json& element : *parsed) {
    const std::string value = element_text(element);
    const std::string_view trimmed = text::strip(value);
    if (!trimmed.empty()) list.emplace_back(trimmed);
  }
  return list;
}

// Each rule rejects as soon as it fails. Absent or empty bounds and empty lists impose nothing,
// and the JSON lists are parsed again on every call.
bool message_matches(const db::ClientMessage& message, const ClientTarget& client) {
  if (message.min_app_version && !message.min_app_version->empty() &&
      compare_versions(client.app_version, *message.min_app_version) < 0) {
    return false;
  }
  if (message.max_app_version && !message.max_app_version->empty() &&
      compare_versions(client.app_version, *message.max_app_version) > 0) {
    return false;
  }
  if (const auto platforms = json_list(message.platforms_json); !platforms.empty() && !listed(platforms, client.platform)) {
    return false;
  }
  if (const auto archs = json_list(message.archs_json); !archs.empty() && !listed(archs, client.arch)) return false;
  if (const auto users = json_list(message.user_ids_json); !users.empty() && !listed(users, client.user_id)) {
    return false;
  }
  return true;
}

asio::awaitable<Json> start_session(db::Session& db, std::string user_id, SessionStartRequest request,
                                    double session_timeout_s) {
  // Both required values are checked before start_client_session runs, so a rejected request
  // writes nothing. Platform, arch and device_context are passed on uncleaned.
  auto app_version = analytics::sanitize_text(request.app_version, APP_VERSION_LIMIT);
  if (!app_version) throw ClientRequestError("app_version is required");
  auto machine_id = analytics::sanitize_text(request.machine_id, MACHINE_ID_LIMIT);
  if (!machine_id) throw ClientRequestError("machine_id is required");
  const db::ClientSession session = co_await analytics::start_client_session(
      db, std::move(user_id), std::move(machine_id), std::move(app_version), std::move(request.platform),
      std::move(request.arch), std::move(request.device_context), session_timeout_s);
  Json answer = Json::object();
  answer["session_id"] = session.session_id;
  answer["heartbeat_interval_s"] = HEARTBEAT_INTERVAL_S;
  answer["session_timeout_s"] = session_timeout_s;
  co_return answer;
}

asio::awaitable<Json> heartbeat_session(db::Session& db, std::string user_id, std::string session_id,
                                        Json device_context, double session_timeout_s) {
  const auto session = co_await analytics::heartbeat_client_session(db, std::move(session_id), std::move(user_id),
                                                                    std::move(device_context), session_timeout_s);
  // An empty result means the id names no session of this user.
  if (!session) throw ClientSessionNotFoundError();
  Json answer = Json::object();
  answer["ok"] = true;
  answer["session_id"] = session->session_id;
  // A session row without last_seen_at is reported with the current time.
  answer["last_seen_at"] = iso_time::format(session->last_seen_at.value_or(iso_time::now()), true);
  co_return answer;
}

asio::awaitable<Json> end_session(db::Session& db, std::string user_id, std::string session_id,
                                  std::optional<std::string> end_reason, double session_timeout_s) {
  const auto session =
      co_await analytics::end_client_session(db, session_id, std::move(user_id), std::move(end_reason), session_timeout_s);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["session_id"] = session ? session->session_id : session_id;
  co_return answer;
}

asio::awaitable<Json> startup_message(db::Session& db, std::string user_id, StartupMessageRequest request) {
  ClientTarget client;
  client.user_id = std::move(user_id);
  // Startup messages use plain cleaning, unlike start_session's analytics::sanitize_text.
  client.app_version = sanitize_plain(request.app_version, APP_VERSION_LIMIT);
  if (client.app_version.empty()) throw ClientRequestError("app_version is required");
  const std::string machine_id = sanitize_plain(request.machine_id, MACHINE_ID_LIMIT);
  if (machine_id.empty()) throw ClientRequestError("machine_id is required");
  client.platform = optional_plain(request.platform, PLATFORM_LIMIT);
  client.arch = optional_plain(request.arch, PLATFORM_LIMIT);

  std::set<std::string> dismissed;
  // Dismissals are gathered for this user from every machine and app version. Rows without a
  // message_id are excluded so they match no message.
  for (const db::Row& row : db.query("SELECT message_id FROM dialog_dismissals WHERE dialog_type = ? AND user_id = ? "
                                     "AND message_id IS NOT NULL",
                                     STARTUP_MESSAGE_DIALOG, client.user_id)) {
    dismissed.insert(row.get<std::string>(0));
  }
  const auto candidates = db::select<db::ClientMessage>(
      db, "WHERE enabled = 1 AND deleted_at IS NULL ORDER BY priority DESC, created_at DESC, id ASC");
  for (const db::ClientMessage& message : candidates) {
    // The first candidate that is not dismissed and matches the client is delivered. A write is
    // opened only at that point, so the "show": false path writes nothing.
    if (dismissed.contains(message.id) || !message_matches(message, client)) continue;
    co_await db.begin_write();
    db::ClientMessageDelivery delivery;
    delivery.message_id = message.id;
    delivery.user_id = client.user_id;
    delivery.machine_id = machine_id;
    delivery.app_version = client.app_version;
    delivery.platform = client.platform;
    delivery.arch = client.arch;
    // The delivery row is inserted but not committed here.
    db::insert(db, delivery);

    Json answer = Json::object();
    answer["show"] = true;
    answer["dialog_type"] = STARTUP_MESSAGE_DIALOG;
    answer["message_id"] = message.id;
    answer["html"] = message.html;
    if (message.title && !message.title->empty()) answer["title"] = *message.title;
    co_return answer;
  }
  Json answer = Json::object();
  answer["show"] = false;
  co_return answer;
}

std::string client_content(const fs::path& backend_dir, std::string_view content_key) {
  // Trimming and lower-casing let " Help " find "help". The file name joined into the path comes
  // from CLIENT_CONTENT_PATHS, not from the request key.
  const std::string key = unicode::to_lower(text::strip(content_key));
  const auto entry = std::find_if(CLIENT_CONTENT_PATHS.begin(), CLIENT_CONTENT_PATHS.end(),
                                  [&](const ContentEntry& e) { return e.key == key; });
  if (entry == CLIENT_CONTENT_PATHS.end()) throw ContentNotFoundError();
  const fs::path path = backend_dir / "cloud" / "content" / std::string(entry->file);
  std::error_code ec;
  // An error while checking existence leaves exists false, so it is reported as not found instead
  // of as a system error.
  if (!fs::exists(path, ec)) throw ContentNotFoundError();
  std::ifstream in(path, std::ios::binary);
  // The file exists but cannot be opened; errno carries the cause.
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // bad() after the read signals an I/O failure mid-file, as opposed to reaching the end of the
  // file.
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  if (!text::is_valid_utf8(content)) throw std::runtime_error("content file is not UTF-8: " + path.string());
  return content;
}

asio::awaitable<Json> dialog_dismissed(db::Session& db, std::string user_id, DialogDismissedRequest request) {
  // dialog_type is matched exactly as sent, with no trimming or case folding, so "Help" is
  // rejected.
  if (std::find(VALID_DIALOG_TYPES.begin(), VALID_DIALOG_TYPES.end(), request.dialog_type) ==
      VALID_DIALOG_TYPES.end()) {
    throw ClientRequestError("unknown dialog_type: " + request.dialog_type);
  }
  db::DialogDismissal dismissal;
  dismissal.dialog_type = std::move(request.dialog_type);
  dismissal.message_id = std::move(request.message_id);
  dismissal.app_version = std::move(request.app_version);
  dismissal.machine_id = std::move(request.machine_id);
  dismissal.user_id = std::move(user_id);
  // The time is resolved before the write begins. An unreadable value does not fail the request.
  dismissal.dismissed_at = dismissal_time(request.dismissed_at);
  co_await db.begin_write();
  db::insert(db, dismissal);
  Json answer = Json::object();
  answer["ok"] = true;
  co_return answer;
}

asio::awaitable<Json> submit_feedback(db::Session& db, std::string user_id, FeedbackRequest request,
                                      std::string storage_dir) {
  feedback_files::Feedback feedback;
  feedback.message = sanitize_plain(request.message, FEEDBACK_MESSAGE_LIMIT);
  if (feedback.message.empty()) throw ClientRequestError("message is required");
  feedback.email = optional_plain(request.email, FEEDBACK_EMAIL_LIMIT);
  feedback.route_id = optional_plain(request.route_id, ROUTE_ID_LIMIT);
  feedback.app_version = sanitize_plain(request.app_version, FEEDBACK_APP_VERSION_LIMIT);
  feedback.machine_id = sanitize_plain(request.machine_id, MACHINE_ID_LIMIT);
  // A fresh random id per submission; it is returned to the client and used as the event's
  // feedback_id.
  feedback.feedback_id = crypto::uuid4();
  feedback.submitted_at = iso_time::now();
  // user_id is copied, not moved, because the index row, e-mail capture and event all still need
  // it.
  feedback.user_id = user_id;

  // The file comes first: a database failure after it loses no feedback. The unit of
  // work's guard (an account being merged or deleted) is checked right before it, with no
  // await in between. Its index row is committed at once (the commit's guard refuses an
  // account deleted meanwhile): a merge or deletion finds the account's files by that row,
  // so a file without its row is removed again.
  db.check_before_file_write();
  // From here the file exists on disk; only the catch below removes it.
  const std::string path = feedback_files::write_feedback_file(storage_dir, feedback);
  try {
    co_await db.begin_write();
    // The index stores only the file name, relative to the feedback directory.
    feedback_index::add(db, std::filesystem::path(path).filename().string(), user_id);
    db.commit();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }

  // Runs after the index commit, so a failure from here on leaves both the file and its row in
  // place.
  const auto stored_email = co_await analytics::capture_user_email(db, user_id, feedback.email);
  Json metadata = Json::object();
  metadata["feedback_id"] = feedback.feedback_id;
  // Reports whether an address was stored, not whether the request contained one.
  metadata["has_email"] = stored_email.has_value();
  metadata["app_version"] = feedback.app_version;
  metadata["machine_id"] = feedback.machine_id;
  co_await analytics::record_event(db, "feedback_submitted",
                                   analytics::EventContext(std::move(request.client_session_id), user_id,
                                                           std::nullopt, feedback.route_id, std::move(metadata)));
  Json answer = Json::object();
  answer["ok"] = true;
  answer["feedback_id"] = feedback.feedback_id;
  co_return answer;
}

}  // namespace korvane::client
