// The security headers of the HTML pages the server makes (the ride pages, the Strava
// sign-in's consent and result pages): a Content-Security-Policy that allows no script,
// plug-in, frame or foreign form target (the ride summary's upload script alone runs, by
// a nonce made for each answer), and no caching, sniffing or referrer. Pages that embed a
// session token or a one-time code must not be stored or leak their address.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace korvane::http {

// "default-src 'none'; style-src 'unsafe-inline'; form-action 'self';
//  frame-ancestors 'none'; base-uri 'none'"
extern const std::string_view kPageContentSecurityPolicy;

// A nonce for one answer's scripts: 128 random bits, base64url.
std::string new_script_nonce();

// The page policy, and with a nonce also "script-src 'nonce-<nonce>'; connect-src 'self';
// img-src 'self' data:" (the upload script's fetch and the page's images).
std::string page_content_security_policy(std::string_view script_nonce = {});

// Content-Security-Policy (as above), Cache-Control: no-store,
// X-Content-Type-Options: nosniff and Referrer-Policy: no-referrer.
void add_page_security_headers(Response& response, std::string_view script_nonce = {});

}  // namespace korvane::http
