#include "auth/jwt.hpp"

#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/json_read.hpp"

#include <chrono>
#include <cmath>

namespace korvane {
namespace {

// Only HMAC algorithms: a key shared with the clients' verifier would make anything else
// (and "none" above all) a way to forge tokens.
std::optional<crypto::Digest> hmac_digest(std::string_view algorithm) {
  if (algorithm == "HS256") return crypto::Digest::Sha256;
  if (algorithm == "HS384") return crypto::Digest::Sha384;
  if (algorithm == "HS512") return crypto::Digest::Sha512;
  return std::nullopt;
}

std::string compact_ascii(const Json& value) {
  return json_text::dump(value, json_text::Options{.ascii = true});
}

std::optional<Json> decode_object(std::string_view segment) {
  auto bytes = crypto::base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto document = json_read::try_parse(*bytes);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

std::int64_t unix_seconds(UtcTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace

std::string sign_token(const Json& claims, const TokenSettings& settings) {
  const auto digest = hmac_digest(settings.algorithm);
  if (!digest) throw TokenAlgorithmError("unsupported token algorithm: " + settings.algorithm);
  Json header = Json::object();
  header["alg"] = settings.algorithm;
  header["typ"] = "JWT";
  std::string signing_input =
      crypto::base64url_encode(compact_ascii(header)) + "." + crypto::base64url_encode(compact_ascii(claims));
  const std::string signature = crypto::hmac(*digest, settings.secret, signing_input);
  return signing_input + "." + crypto::base64url_encode(signature);
}

std::optional<Json> verify_token(std::string_view token, const TokenSettings& settings, std::int64_t now_seconds) {
  const auto digest = hmac_digest(settings.algorithm);
  if (!digest) return std::nullopt;
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto header = decode_object(token.substr(0, first_dot));
  if (!header) return std::nullopt;
  const auto algorithm = header->find("alg");
  if (algorithm == header->end() || !algorithm->is_string() || algorithm->get<std::string>() != settings.algorithm) {
    return std::nullopt;
  }
  const auto signature = crypto::base64url_decode(token.substr(second_dot + 1));
  if (!signature) return std::nullopt;
  const std::string expected = crypto::hmac(*digest, settings.secret, token.substr(0, second_dot));
  if (!crypto::constant_time_equal(*signature, expected)) return std::nullopt;
  auto claims = decode_object(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims) return std::nullopt;
  if (const auto exp = claims->find("exp"); exp != claims->end()) {
    if (!exp->is_number()) return std::nullopt;
    if (exp->is_number_float()) {
      const double value = exp->get<double>();
      if (!std::isfinite(value) || value < static_cast<double>(now_seconds)) return std::nullopt;
    } else if (exp->is_number_unsigned()) {
      if (now_seconds > 0 && exp->get<std::uint64_t>() < static_cast<std::uint64_t>(now_seconds)) return std::nullopt;
    } else if (exp->get<std::int64_t>() < now_seconds) {
      return std::nullopt;
    }
  }
  return claims;
}

std::optional<Json> verify_token(std::string_view token, const TokenSettings& settings) {
  return verify_token(token, settings, unix_seconds(iso_time::now()));
}

}  // namespace korvane
