// What a desktop client calls around one run of the application (no URL prefix):
//   POST /api/client/session/start        open an analytics client session
//   POST /api/client/session/heartbeat    keep it alive (404 for a session not the user's)
//   POST /api/client/session/end          end it (an unknown id still answers 200)
//   POST /api/client/startup-message      the message to show at start-up, if any
//   GET  /api/client/content/{content_key} help content, read from disk on every request
//   POST /api/client/dialog-dismissed     record that a dialog was dismissed
//   POST /api/feedback                    store feedback (file first, then rows)
// Every endpoint needs a session token (401 "Authentication required"); the `user_id`
// members some bodies carry are validated as texts and otherwise ignored: the token's user
// is used throughout. Each request is one unit of work committed once at the end, so a
// failure leaves nothing behind (the stale-session sweep included) — except the feedback
// file, which is written before the database work so that feedback is never lost.
//
// Bodies are small; the server's default body limit bounds them. Texts that are cleaned
// and cut before they are stored are not refused for their raw length (markup and blanks
// are removed first); the dismissal texts, stored exactly as sent, are refused past 4096
// characters each (app_version, machine_id, message_id).
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_client_routes(http::Router& router, Services& services);

}  // namespace korvane
