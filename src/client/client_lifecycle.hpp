// What a desktop client needs around one run of the application: its analytics client
// session (start, heartbeat, end), the startup message it should show, help content,
// dialog dismissals and feedback.
//
// Each function below is the whole work of one endpoint between validation and the answer:
// it takes the caller's unit of work, the token's user id and the validated request values,
// and returns the answer's JSON with its members in order. It never commits: the endpoint
// commits once after it returns, and on an error commits nothing, so everything the request
// wrote is discarded (the stale-session sweep included). The `user_id` members that some
// request bodies carry are never passed in: the token's user is used throughout.
//
// Errors and their answers (the `detail` is the exception's what() text):
//
//   | Exception                   | Status | detail                                         |
//   |-----------------------------|--------|------------------------------------------------|
//   | ClientRequestError          | 422    | "app_version is required", "machine_id is      |
//   |                             |        | required", "unknown dialog_type: <as sent>",   |
//   |                             |        | "message is required"                          |
//   | ClientSessionNotFoundError  | 404    | "client session not found"                     |
//   | ContentNotFoundError        | 404    | "content not found"                            |
//
// Anything else (database, file-system errors) is a 500. A feedback file is written, and
// its index row committed, before the rest of the database work, so it stays when that
// work fails; a file whose index row cannot be committed is removed again.
//
// Input structs are not aggregates on purpose (see docs/architecture.md#coroutine-rules):
// fill them member by member.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::client {

inline constexpr int HEARTBEAT_INTERVAL_S = 60;
inline constexpr std::array<std::string_view, 4> VALID_DIALOG_TYPES = {"help", "terms", "feedback", "startup_message"};
inline constexpr std::string_view STARTUP_MESSAGE_DIALOG = "startup_message";

// Content keys and their files in `cloud/content` of the backend directory.
struct ContentEntry {
  std::string_view key;
  std::string_view file;
};
inline constexpr std::array<ContentEntry, 1> CLIENT_CONTENT_PATHS = {{{"help", "help.html"}}};

// Limits (characters) of the cleaned texts.
inline constexpr std::size_t FEEDBACK_MESSAGE_LIMIT = 10000;
inline constexpr std::size_t FEEDBACK_EMAIL_LIMIT = 254;
inline constexpr std::size_t FEEDBACK_APP_VERSION_LIMIT = 32;
inline constexpr std::size_t MACHINE_ID_LIMIT = 64;
inline constexpr std::size_t APP_VERSION_LIMIT = 64;
inline constexpr std::size_t ROUTE_ID_LIMIT = 64;
inline constexpr std::size_t PLATFORM_LIMIT = 32;

// A request that fails a rule of its endpoint: 422 with this text.
class ClientRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The heartbeat names no session of this user: 404 "client session not found".
class ClientSessionNotFoundError : public std::runtime_error {
 public:
  ClientSessionNotFoundError() : std::runtime_error("client session not found") {}
};
// Unknown content key, or its file is missing: 404 "content not found".
class ContentNotFoundError : public std::runtime_error {
 public:
  ContentNotFoundError() : std::runtime_error("content not found") {}
};

// ---- Plain-text cleaning (startup messages and feedback) ----------------------------------

// Removes "<...>" tags; drops every character other than tab, line feed, carriage return,
// U+0020-U+007E and U+00A0-U+FFFD (so other controls, U+007F-U+009F, U+FFFE, U+FFFF and
// everything beyond U+FFFF, emoji included); trims white space at both ends (inner line
// breaks and runs of blanks stay); keeps the first `max_len` code points unless `max_len`
// is 0. Unlike analytics::sanitize_text it never gives null: empty stays empty.
std::string sanitize_plain(std::string_view text, std::size_t max_len);

// ---- Versions and targeting ---------------------------------------------------------------

// One part of a version key: an integer (`digits`: its decimal form without leading
// zeros) or a lower-cased text.
struct VersionPart {
  bool is_integer = false;
  std::string text;
  bool operator==(const VersionPart&) const = default;
};

// The version trimmed and split at ".", "-", "+" and "_", empty parts dropped. A part made
// only of decimal digits (Unicode general category Nd, any script) is an integer of their
// values; any other part is its lower-case text. Digit characters without a decimal value
// (superscripts, circled digits) make a part text, since they name no number.
std::vector<VersionPart> version_key(std::string_view version);

// Negative, zero or positive as `a` is below, equal to or above `b`. The shorter key is
// padded with integer 0s; integers compare numerically, texts by code points, an integer
// against a text as texts. So 1.2.10 > 1.2.9, 1.2 == 1.2.0, 1.2.0-beta > 1.2.0,
// 1.10 < 1.9a, 1.2.0-RC1 == 1.2.0-rc1.
int compare_versions(std::string_view a, std::string_view b);

// A targeting list held as JSON text: none, empty, not JSON or not an array gives an empty
// list (no restriction); otherwise each element's text form (texts as they are, numbers in
// decimal, anything else in its compact JSON text), trimmed, empty ones dropped.
std::vector<std::string> json_list(const std::optional<std::string>& text);

// The client a startup message is matched against (values already cleaned).
struct ClientTarget {
  ClientTarget() = default;
  std::string user_id;
  std::string app_version;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
};

// All must hold: version >= a non-empty `min_app_version` and <= a non-empty
// `max_app_version`; with a non-empty platform (arch) list, a platform (arch) was sent and
// is in it (exact, case-sensitive); with a non-empty user list, the user is in it.
bool message_matches(const db::ClientMessage& message, const ClientTarget& client);

// ---- Client sessions ----------------------------------------------------------------------

struct SessionStartRequest {
  SessionStartRequest() = default;
  std::string app_version;
  std::string machine_id;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
  Json device_context = nullptr;  // an object, or null when absent
};

// POST /api/client/session/start. Cleans app_version and machine_id (analytics
// sanitize_text, 64); throws ClientRequestError "app_version is required" /
// "machine_id is required" (checked in that order, before anything is written) when one
// is empty. Then sweeps stale sessions and opens the session (platform, arch and devices
// passed raw to analytics). Answer: {"session_id", "heartbeat_interval_s": 60,
// "session_timeout_s": session_timeout_s}.
boost::asio::awaitable<Json> start_session(db::Session& db, std::string user_id, SessionStartRequest request,
                                           double session_timeout_s);

// POST /api/client/session/heartbeat. Sweeps, then refreshes the user's session; throws
// ClientSessionNotFoundError when the id names no session of this user. Answer:
// {"ok": true, "session_id", "last_seen_at" (ISO 8601 with "+00:00")}.
boost::asio::awaitable<Json> heartbeat_session(db::Session& db, std::string user_id, std::string session_id,
                                               Json device_context, double session_timeout_s);

// POST /api/client/session/end. Sweeps, then ends the user's session with the cleaned
// reason ("app_exit" when none); an id that names no session of this user records a
// session-less "app_end" and still answers. Answer: {"ok": true, "session_id"} with the
// session's id, or the id sent when none matched. No errors of its own.
boost::asio::awaitable<Json> end_session(db::Session& db, std::string user_id, std::string session_id,
                                         std::optional<std::string> end_reason, double session_timeout_s);

// ---- Startup message ----------------------------------------------------------------------

struct StartupMessageRequest {
  StartupMessageRequest() = default;
  std::string app_version;
  std::string machine_id;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
};

// POST /api/client/startup-message. Cleans the values (plain cleaning: app_version and
// machine_id 64, platform and arch 32, empty as none); throws ClientRequestError
// "app_version is required" / "machine_id is required" when one is empty. The first
// enabled, undeleted message (priority descending, created_at descending, id ascending)
// that the user has not dismissed (a "startup_message" dismissal with its id, from any
// machine) and that matches the client is delivered: a client_message_deliveries row is
// added and the answer is {"show": true, "dialog_type": "startup_message", "message_id",
// "html"} plus "title" when the title is non-empty. Otherwise {"show": false} and nothing
// is written. A message is shown on every start-up until dismissed; deliveries are
// recorded, never consulted.
boost::asio::awaitable<Json> startup_message(db::Session& db, std::string user_id, StartupMessageRequest request);

// ---- Content ------------------------------------------------------------------------------

// GET /api/client/content/{content_key}. The key is trimmed and lower-cased; its file in
// `<backend_dir>/cloud/content` is read afresh on every call (an edit takes effect at once)
// and returned unchanged (served as text/html; charset=utf-8). Throws ContentNotFoundError
// for an unknown key or a missing file; std::system_error when the file exists but cannot
// be read and std::runtime_error when it is not UTF-8 (both 500). Touches no database.
std::string client_content(const std::filesystem::path& backend_dir, std::string_view content_key);

// ---- Dialog dismissals --------------------------------------------------------------------

struct DialogDismissedRequest {
  DialogDismissedRequest() = default;
  std::string dialog_type;
  std::string app_version;
  std::string machine_id;
  std::string dismissed_at;
  std::optional<std::string> message_id;
};

// POST /api/client/dialog-dismissed. Throws ClientRequestError "unknown dialog_type: " +
// the value as sent unless it is one of VALID_DIALOG_TYPES. `dismissed_at` with every "Z"
// replaced by "+00:00" is read as ISO 8601 (stored in UTC; a text without offset is UTC);
// text that cannot be read gives the current time. Adds a dialog_dismissals row with
// dialog_type, message_id, app_version and machine_id exactly as sent. Answer: {"ok": true}.
boost::asio::awaitable<Json> dialog_dismissed(db::Session& db, std::string user_id, DialogDismissedRequest request);

// ---- Feedback -----------------------------------------------------------------------------

struct FeedbackRequest {
  FeedbackRequest() = default;
  std::string message;
  std::optional<std::string> email;
  std::string app_version;
  std::string machine_id;
  std::optional<std::string> route_id;
  std::optional<std::string> client_session_id;
};

// POST /api/feedback. Cleans (plain cleaning) message (10 000), email (254, none when
// empty), route_id (64, none when empty), app_version (32), machine_id (64); throws
// ClientRequestError "message is required" when the message is empty. Then, in this order:
// checks the session's guard (db::Session::check_before_file_write), writes the feedback
// file under `storage_dir` and commits its row of the feedback index (the file is removed
// again when that commit fails; it stays if a later step fails), stores a valid address
// lower-cased as the user's e-mail, and records
// a "feedback_submitted" event (with the body's client session when it is the user's)
// with metadata feedback_id, has_email (whether the address was stored), app_version and
// machine_id. Answer: {"ok": true, "feedback_id"}.
boost::asio::awaitable<Json> submit_feedback(db::Session& db, std::string user_id, FeedbackRequest request,
                                             std::string storage_dir);

}  // namespace korvane::client
