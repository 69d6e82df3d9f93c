// The overlay endpoints under /api/overlay: an HTML overlay forwarded at once to every open
// /ws connection (authenticated or not) or to one route room, and cleared again. Nothing
// is stored, so a client that connects later sees no earlier overlay.
//   POST   /api/overlay/broadcast               {"html"} to every connection
//   DELETE /api/overlay/broadcast               overlay_clear to every connection
//   POST   /api/overlay/sessions/{session_id}   {"html"} to the room of that route id
//   DELETE /api/overlay/sessions/{session_id}   overlay_clear to that room
//
// Who may publish: a signed-in caller (401 otherwise) that the setting
// overlay_publisher_ids allows (403 "Not allowed to publish overlays" for anyone else).
// Overlay HTML reaches every client, and any device can obtain a session token, so the
// default (empty) allows nobody; "*" allows any signed-in caller (start-up warns); a list
// names the user ids allowed.
//
// Order of refusals: 401, 403, then a body that fails validation (422), then an `html`
// longer than overlay_max_bytes bytes in UTF-8 (413; exactly the limit passes).
//
// The two posting routes read bodies of up to six times overlay_max_bytes plus 64 KiB
// (each byte escaped as \u00XX at worst, and the object around it), at least the default
// 1 MiB; so any overlay within the setting is read, however its JSON text is written.
#pragma once

#include "http/router.hpp"

namespace korvane {

struct Services;

void register_overlay_routes(http::Router& router, Services& services);

}  // namespace korvane
