// The session token decoder under libFuzzer. The input is taken as a token and verified
// under each algorithm (HMAC ones and two that must accept nothing), and, when it reads as
// a JSON object, as claims that are signed and verified again. Beyond "no crash, no
// sanitizer report":
//  - only the configured HMAC algorithm ever verifies, and only a token whose header names
//    it; "none" and RS256 accept nothing;
//  - what verifies is a JSON object whose `exp`, when present, is a number not before now;
//  - signing and verifying give the claims back (in the form answers write them), unless
//    their `exp` has passed.
#include "auth/jwt.hpp"
#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace korvane;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_token: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
#define FUZZ_CHECK(condition, detail)                              \
  do {                                                              \
    if (!(condition)) broken("check failed: " #condition, detail); \
  } while (0)

constexpr std::int64_t kNow = 1'700'000'000;
const char* const kSecret = "fuzz-secret-0123456789abcdef0123456789";

std::optional<std::string> header_algorithm(std::string_view token) {
  const auto bytes = crypto::base64url_decode(token.substr(0, token.find('.')));
  if (!bytes) return std::nullopt;
  const auto header = json_read::try_parse(*bytes);
  if (!header || !header->is_object() || !header->contains("alg") || !(*header)["alg"].is_string()) return std::nullopt;
  return (*header)["alg"].get<std::string>();
}

void check_claims(const Json& claims, std::string_view token) {
  FUZZ_CHECK(claims.is_object(), token);
  if (const auto exp = claims.find("exp"); exp != claims.end()) {
    FUZZ_CHECK(exp->is_number(), token);
    FUZZ_CHECK(!exp->is_number_float() || (std::isfinite(exp->get<double>()) && exp->get<double>() >= kNow), token);
    FUZZ_CHECK(!exp->is_number_integer() || exp->is_number_unsigned() || exp->get<std::int64_t>() >= kNow, token);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* algorithm : {"HS256", "HS384", "HS512", "none", "RS256"}) {
    const TokenSettings settings{kSecret, algorithm};
    const auto claims = verify_token(input, settings, kNow);
    if (!claims) continue;
    FUZZ_CHECK(settings.algorithm.starts_with("HS"), input);
    FUZZ_CHECK(header_algorithm(input) == settings.algorithm, input);
    check_claims(*claims, input);
  }

  const auto document = json_read::try_parse(input);
  if (!document || !document->is_object()) return 0;
  for (const char* algorithm : {"HS256", "HS512"}) {
    const TokenSettings settings{kSecret, algorithm};
    const std::string token = sign_token(*document, settings);
    const auto claims = verify_token(token, settings, kNow);
    const auto exp = document->find("exp");
    const bool expired = exp != document->end() &&
                         (!exp->is_number() || (exp->is_number_float() && !(exp->get<double>() >= kNow)) ||
                          (exp->is_number_integer() && !exp->is_number_unsigned() && exp->get<std::int64_t>() < kNow));
    if (expired) {
      FUZZ_CHECK(!claims.has_value(), token);
      continue;
    }
    FUZZ_CHECK(claims.has_value(), token);
    FUZZ_CHECK(json_text::http(*claims) == json_text::http(*document), token);
    const TokenSettings other_key{"another-secret", algorithm};
    FUZZ_CHECK(!verify_token(token, other_key, kNow).has_value(), token);
  }
  return 0;
}
