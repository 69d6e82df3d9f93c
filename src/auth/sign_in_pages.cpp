/*
 * Builds the sign-in HTML pages as strings by concatenation. The consent page and the message page
 * share kHead and kTail and fill the body between them, passing every caller-supplied text through
 * html_escape, while fixed text and the helper-made numbers and times go in directly. The consent
 * page picks its wording from whether a recovery is present, adds an alert when the requester's
 * address is unknown or differs from the browser's, and carries state and confirmation as hidden
 * fields of one POST form. STRAVA_CONNECTED_PAGE is a fixed page with a head of its own.
 */
#include "auth/sign_in_pages.hpp"

#include "rides/ride_pages.hpp"

#include <chrono>

namespace korvane {
namespace {

using ride_pages::html_escape;

// kHead leaves the content div open and kTail closes it, so each page built on kHead must end with
// kTail.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvane Strava Auth</title>
<style>
body { font-family: sans-serif; background: #101820; color: #ffffff; margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; }
.content { max-width: 34rem; padding: 1.5rem; }
h1 { margin: 0 0 1rem; font-size: 1.6rem; }
p { line-height: 1.45; margin: 0 0 0.9rem; }
.muted { opacity: 0.8; }
.action { font-size: 1.1rem; }
.alert { background: #7f1d1d; border: 2px solid #f87171; border-radius: 8px; padding: 0.8rem 1rem; font-weight: bold; }
.warning { background: #3b2f0b; border: 1px solid #facc15; border-radius: 8px; padding: 0.8rem 1rem; }
.buttons { display: flex; gap: 0.8rem; margin-top: 1.2rem; }
button { font: inherit; font-weight: bold; padding: 0.7rem 1.4rem; border-radius: 8px; border: none; cursor: pointer; }
.connect { background: #fc4c02; color: #ffffff; }
.cancel { background: #374151; color: #ffffff; }
</style>
</head>
<body>
<div class="content">
)";

constexpr std::string_view kTail = R"(</div>
</body>
</html>
)";

// Keeps the first 19 characters of the database time format and appends " UTC".
std::string utc_text(UtcTime time) { return iso_time::format_db(time).substr(0, 19) + " UTC"; }

std::string ago_text(UtcTime then, UtcTime now) {
  // duration_cast truncates: 119 seconds gives 1, "1 minute ago"; a requested_at later than now
  // gives zero or less and reads "less than a minute ago".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - then).count();
  if (minutes < 1) return "less than a minute ago";
  if (minutes == 1) return "1 minute ago";
  return std::to_string(minutes) + " minutes ago";
}

// Only exactly 1 is singular; 0 reads "0 rides".
std::string rides_text(std::int64_t rides) { return std::to_string(rides) + (rides == 1 ? " ride" : " rides"); }

// The name is written as given, as callers pass fixed names; the value is escaped because it
// carries the state and the code.
void append_hidden(std::string& out, std::string_view name, std::string_view value) {
  out += "<input type=\"hidden\" name=\"";
  out += name;
  out += "\" value=\"";
  out += html_escape(value);
  out += "\">\n";
}

}  // namespace

const std::string_view STRAVA_CONNECTED_PAGE = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Korvane Strava Auth</title>
<style>
body { font-family: sans-serif; background: #101820; color: #ffffff; margin: 0; height: 100vh; display: flex; align-items: center; justify-content: center; }
.content { text-align: center; }
h1 { margin-bottom: 0.5rem; }
p { opacity: 0.8; }
</style>
</head>
<body>
<div class="content">
<h1>Strava Connected</h1>
<p>Return to the terminal. The test script can continue.</p>
</div>
</body>
</html>
)";

std::string render_consent_page(const ConsentPage& page) {
  std::string out(kHead);
  out += "<h1>Confirm the Strava sign-in</h1>\n";
  out += "<p>Strava athlete: <strong class=\"athlete\">";
  out += html_escape(page.athlete_name);
  out += "</strong></p>\n";
  // A recovery means Connect would sign the asking installation into another existing account, so
  // that account's name and ride count are shown; otherwise the page describes a link.
  if (page.recovery) {
    out += "<p class=\"action\">Sign the Korvane installation that asked into your existing Korvane account "
           "<strong class=\"account\">";
    out += html_escape(page.recovery->account_name);
    out += "</strong> (";
    out += rides_text(page.recovery->rides);
    out += ").</p>\n";
    out += "<p class=\"muted\">That installation would then use your account, its rides and your Strava "
           "connection.</p>\n";
  } else {
    out += "<p class=\"action\">Link this Strava athlete to the Korvane installation that asked.</p>\n";
    out += "<p class=\"muted\">That installation could then read this athlete's Strava activities and upload "
           "rides to it.</p>\n";
  }
  out += "<p class=\"requested\">The sign-in was requested ";
  out += ago_text(page.requested_at, page.now);
  out += " (";
  out += utc_text(page.requested_at);
  out += ").</p>\n";
  // Without a requester address no comparison is possible, so the alert names only the browser's;
  // equal strings show no alert at all.
  if (!page.requester_address) {
    out += "<p class=\"alert\">The network address that asked for this sign-in is not known, so it cannot be "
           "compared with this browser's (";
    out += html_escape(page.browser_address);
    out += ").</p>\n";
  } else if (*page.requester_address != page.browser_address) {
    out += "<p class=\"alert\">This sign-in was asked for from another network address (";
    out += html_escape(*page.requester_address);
    out += ") than this browser's (";
    out += html_escape(page.browser_address);
    out += ").</p>\n";
  }
  out += "<p class=\"warning\">Continue only if you started this sign-in in the Korvane app on this computer just "
         "now. If someone sent you this link, press Cancel.</p>\n";
  // Both buttons submit this one form; the clicked button's decision value tells Connect from
  // Cancel, alongside the hidden state and code.
  out += "<form method=\"post\" action=\"/auth/strava/confirm\">\n";
  append_hidden(out, "state", page.state);
  append_hidden(out, "confirmation", page.confirmation);
  out += "<div class=\"buttons\">\n"
         "<button type=\"submit\" class=\"connect\" name=\"decision\" value=\"connect\">Connect</button>\n"
         "<button type=\"submit\" class=\"cancel\" name=\"decision\" value=\"cancel\">Cancel</button>\n"
         "</div>\n</form>\n";
  out += kTail;
  return out;
}

// Heading and message are escaped, so error texts are shown literally.
std::string render_sign_in_message_page(std::string_view heading, std::string_view message) {
  std::string out(kHead);
  out += "<h1>";
  out += html_escape(heading);
  out += "</h1>\n<p class=\"muted\">";
  out += html_escape(message);
  out += "</p>\n";
  out += kTail;
  return out;
}

}  // namespace korvane
