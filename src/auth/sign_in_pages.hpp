// The HTML pages of the Strava sign-in that the rider's browser sees: the consent page the
// callback answers, and the small pages the consent's POST answers. Pure functions from
// plain values to the page text. They hold no script and work without one; every name on
// them is HTML-escaped. The endpoints send them with the security headers of
// http/page_security.hpp.
#pragma once

#include "common/iso_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The page after a Connect that linked or recovered.
extern const std::string_view STRAVA_CONNECTED_PAGE;

// What a Connect would do, in the words the rider reads.
struct ConsentPage {
  std::string athlete_name;  // the Strava athlete's name
  struct Recovery {
    std::string account_name;  // the existing account's public display name
    std::int64_t rides = 0;
  };
  std::optional<Recovery> recovery;  // none: the athlete is linked to the account that asked
  UtcTime requested_at{};
  UtcTime now{};
  std::optional<std::string> requester_address;  // none for a sign-in rebuilt from its state
  std::string browser_address;
  std::string state;
  std::string confirmation;  // the one-time code the form posts back
};

// One form posting to /auth/strava/confirm: hidden `state` and `confirmation`, and two
// submit buttons named `decision` (values "connect" and "cancel"). When the browser's
// address differs from the requester's (or the requester's is not known), a prominent
// notice says so.
std::string render_consent_page(const ConsentPage& page);

// A small page with a heading and one paragraph.
std::string render_sign_in_message_page(std::string_view heading, std::string_view message);

}  // namespace korvane
