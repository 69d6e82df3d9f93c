// The security headers of the server's HTML pages and the per-answer script nonce.
#include "http/page_security.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::http {
namespace {

// A page without a nonce gets the base policy with no script-src, so no script may run. The header
// list is compared in full, order included.
TEST(PageSecurity, APageWithoutScriptAllowsNoScriptAndSaysNoStoreNoSniffNoReferrer) {
  Response response = Response::html("<p>x</p>");
  add_page_security_headers(response);
  EXPECT_EQ(response.headers,
            (Headers{{"Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
                      "base-uri 'none'"},
                     {"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"}}));
}

TEST(PageSecurity, ANonceAllowsThatScriptItsFetchesAndImages) {
  // With a nonce, the policy appends script-src for that nonce plus connect-src and img-src. The
  // nonce text is inserted as given.
  EXPECT_EQ(page_content_security_policy("abc_-1"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
            "base-uri 'none'; script-src 'nonce-abc_-1'; connect-src 'self'; img-src 'self' data:");
  // 100 fresh nonces must give 100 distinct entries. 22 characters is 128 bits at 6 bits per
  // character, 21.3, rounded up.
  std::set<std::string> nonces;
  for (int i = 0; i < 100; ++i) {
    const std::string nonce = new_script_nonce();
    EXPECT_EQ(nonce.size(), 22u) << "128 bits, base64url without padding";
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 100u);
}

}  // namespace
}  // namespace korvane::http
