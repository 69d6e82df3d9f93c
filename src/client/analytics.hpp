// Usage analytics of the desktop clients: client sessions (one per run of the application:
// started, kept alive by heartbeats, ended explicitly or swept when stale), typed analytics
// events, device snapshots, ride environments and the e-mail address left with feedback.
//
// Every operation works inside the caller's unit of work and never commits: writing
// operations open the caller's write transaction when it is not open yet (co_await them
// directly; see docs/architecture.md#coroutine-rules) and leave commit or rollback to the
// caller.
// Database failures propagate. Every text that comes from a client is cleaned by
// `sanitize_text` and cut to its column's limit before it is stored.
//
// There is no sweep timer: each session start, heartbeat and end first ends every open
// session whose last sign of life is older than the timeout, dating the end at that last
// sign of life.
#pragma once

#include "common/json_text.hpp"
#include "db/database.hpp"
#include "db/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::analytics {

inline constexpr std::array<std::string_view, 10> VALID_EVENT_TYPES = {
    "app_start", "app_heartbeat", "app_end",  "trainer_snapshot", "auth_ok",
    "route_join", "route_leave",  "ride_end", "logout",           "feedback_submitted"};
inline constexpr std::array<std::string_view, 3> VALID_PLATFORMS = {"linux", "win32", "darwin"};
inline constexpr std::array<std::string_view, 4> VALID_ARCHS = {"arm", "x64", "ia32", "arm64"};
inline constexpr double DEFAULT_SESSION_TIMEOUT_S = 600.0;

// An event type outside VALID_EVENT_TYPES: a programming error of the caller.
class AnalyticsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Text cleaning ------------------------------------------------------------------------

// Removes every "<" + one or more characters other than ">" + ">", scanning left to right.
std::string strip_tags(std::string_view text);

// Removes "<...>" tags and the control characters U+0000-0008, 000B, 000C, 000E-001F, 007F;
// folds runs of white space into one blank and trims; empty gives none; keeps the first
// `max_len` code points (a cut text may end in a blank); with an `allowed` set, a text
// outside it gives none.
std::optional<std::string> sanitize_text(std::optional<std::string_view> value, std::size_t max_len,
                                         std::span<const std::string_view> allowed = {});
// The same for a JSON value: null gives none; a number is cleaned in its decimal form, any
// other non-text value in its compact JSON text.
std::optional<std::string> sanitize_value(const Json& value, std::size_t max_len,
                                          std::span<const std::string_view> allowed = {});

// Cleaned (limit 254), then required to look like local@domain.tld (no white space, one at
// sign, a dot somewhere after it with text on both sides); lower-cased. Else none.
std::optional<std::string> sanitize_email(std::optional<std::string_view> value);

// ---- Device context -----------------------------------------------------------------------

// {"trainer": {"name","type","status"}, "hrm": {...}} with every member text or null. A
// device's status falls back to "connected"/"not_connected" from a boolean `connected`; its
// type to "trainer"/"hrm" when a name or status is known. Anything that is not an object
// counts as an empty one.
Json normalize_device_context(const Json& raw);
// Only the devices with a known member, and in them only the known members; may be {}.
Json device_context_metadata(const Json& raw);
// Writes all six device columns (nulls included) of the ride environment.
void apply_device_context_to_environment(db::RideEnvironment& environment, const Json& raw);

// The stored metadata text: none for null or {}; otherwise sorted keys, compact, ASCII-only,
// cut at 8192 characters (a longer text is stored cut, no longer valid JSON).
std::optional<std::string> metadata_json(const Json& metadata);

// ---- Sessions and events ------------------------------------------------------------------

// The session with this (cleaned) id, ended or not; with `require_user_match` and a user id
// given, only when it belongs to that user. Reads only.
std::optional<db::ClientSession> get_client_session(db::Session& db, std::optional<std::string_view> session_id,
                                                    std::optional<std::string_view> user_id = std::nullopt,
                                                    bool require_user_match = true);

// Ends every open session last seen more than max(1, timeout_seconds) ago with reason
// "heartbeat_timeout" and an "app_end" event; returns how many.
boost::asio::awaitable<int> mark_stale_sessions(db::Session& db, double timeout_seconds = DEFAULT_SESSION_TIMEOUT_S);

// Sweeps, then opens a session: machine id and app version "unknown" when empty, platform
// and arch null unless in their vocabularies. Records "app_start" and a device snapshot.
boost::asio::awaitable<db::ClientSession> start_client_session(
    db::Session& db, std::optional<std::string> user_id, std::optional<std::string> machine_id,
    std::optional<std::string> app_version, std::optional<std::string> platform = std::nullopt,
    std::optional<std::string> arch = std::nullopt, Json device_context = nullptr,
    double timeout_seconds = DEFAULT_SESSION_TIMEOUT_S);

// Sweeps, then refreshes the user's session (none when there is no such session of that
// user): last_seen_at = now, "app_heartbeat", device snapshot when changed. An ended
// session stays ended.
boost::asio::awaitable<std::optional<db::ClientSession>> heartbeat_client_session(
    db::Session& db, std::optional<std::string> session_id, std::optional<std::string> user_id,
    Json device_context = nullptr, double timeout_seconds = DEFAULT_SESSION_TIMEOUT_S);

// Sweeps, then ends the user's session with the cleaned reason ("app_exit" when empty) and
// an "app_end" event. Without such a session, records a session-less "app_end" for the user
// and returns none.
boost::asio::awaitable<std::optional<db::ClientSession>> end_client_session(
    db::Session& db, std::optional<std::string> session_id, std::optional<std::string> user_id,
    std::optional<std::string> end_reason = std::nullopt, double timeout_seconds = DEFAULT_SESSION_TIMEOUT_S);

// Adds a "trainer_snapshot" event {"device_context": metadata form} unless the context is
// empty or the session's latest snapshot (this transaction's included) has the same text.
boost::asio::awaitable<void> record_device_snapshot_if_changed(db::Session& db, db::ClientSession session,
                                                               Json device_context);

// Not an aggregate on purpose (see docs/architecture.md#coroutine-rules): callers naturally
// write `co_await record_event(db, "...", {session_id, user_id})`.
struct EventContext {
  EventContext() = default;
  EventContext(std::optional<std::string> session_id, std::optional<std::string> user_id,
               std::optional<std::string> ride_id = std::nullopt, std::optional<std::string> route_id = std::nullopt,
               Json metadata = nullptr, bool require_session_user_match = true)
      : session_id(std::move(session_id)),
        user_id(std::move(user_id)),
        ride_id(std::move(ride_id)),
        route_id(std::move(route_id)),
        metadata(std::move(metadata)),
        require_session_user_match(require_session_user_match) {}

  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
  std::optional<std::string> ride_id;
  std::optional<std::string> route_id;
  Json metadata = nullptr;  // an object, or null for none
  // The session must belong to `user_id` (when one is given) to be attached.
  bool require_session_user_match = true;
};

// Adds one event. A session id that matches no session (of the user) is not an error: the
// event is then recorded without a session, with the given user id. The session, when
// found, supplies user, machine id, app version, platform and arch. Throws AnalyticsError
// "unsupported analytics event type: ..." for a type outside the vocabulary.
boost::asio::awaitable<db::AnalyticsEvent> record_event(db::Session& db, std::string event_type,
                                                        EventContext context = {});

// ---- Ride environments and users ----------------------------------------------------------

// The environment of a new ride: client data from the user's session (when found), the
// device context applied, started_at = now. A second environment for the same ride makes
// the caller's commit (or this insert) fail on the key.
boost::asio::awaitable<db::RideEnvironment> create_ride_environment(
    db::Session& db, std::string ride_id, std::optional<std::string> session_id, std::optional<std::string> user_id,
    std::optional<std::string> route_id, Json device_context = nullptr);

// Closes a ride's environment: ended_at = now, end_reason cleaned (null when none); a
// device context that is given (not null, even {}) overwrites all six device columns.
// None when the ride has no environment.
boost::asio::awaitable<std::optional<db::RideEnvironment>> update_ride_environment(
    db::Session& db, std::string ride_id, std::optional<std::string> end_reason = std::nullopt,
    Json device_context = nullptr);

// Stores the cleaned, lower-cased address as the user's e-mail; returns it, or none when
// the address is invalid, no user id is given or the user does not exist.
boost::asio::awaitable<std::optional<std::string>> capture_user_email(db::Session& db,
                                                                      std::optional<std::string> user_id,
                                                                      std::optional<std::string> address);

}  // namespace korvane::analytics
