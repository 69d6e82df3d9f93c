/*
 * Builds the security headers for HTML pages: a fixed base policy, extended with a script-src
 * entry only when a nonce is given, plus no-store, nosniff and no-referrer headers added to the
 * response.
 */
#include "http/page_security.hpp"

#include "common/crypto.hpp"

namespace korvane::http {

const std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

std::string new_script_nonce() { return crypto::base64url_encode(crypto::random_bytes(16)); }

std::string page_content_security_policy(std::string_view script_nonce) {
  std::string policy(kPageContentSecurityPolicy);
  // An empty nonce, the default, leaves only the base policy, so with default-src 'none' such a
  // page runs no script and fetches nothing.
  if (!script_nonce.empty()) {
    policy += "; script-src 'nonce-";
    policy += script_nonce;
    policy += "'; connect-src 'self'; img-src 'self' data:";
  }
  return policy;
}

void add_page_security_headers(Response& response, std::string_view script_nonce) {
  response.headers.emplace_back("Content-Security-Policy", page_content_security_policy(script_nonce));
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace korvane::http
