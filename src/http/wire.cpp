/*
 * Builds the handlers' Request from a parsed Beast request and renders targets for the access log.
 * to_request splits the raw target into a decoded path and a parsed query, copies each header and
 * moves the body. loggable_target walks the query pair by pair and masks the values of secret
 * members.
 */
#include "http/wire.hpp"

#include "common/url_encoding.hpp"

namespace korvane::http::wire {

Request to_request(RawRequest& raw, std::string remote_address) {
  Request request;
  request.method = std::string(raw.method_string());
  request.target = std::string(raw.target());
  const std::string_view target = raw.target();
  const auto question = target.find('?');
  request.path = target_path(target);
  // The query is parsed only when the target has a '?'; otherwise request.query keeps its default.
  if (question != std::string_view::npos) request.query = url::parse_query(target.substr(question + 1));
  for (const auto& field : raw) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The raw request's body is left moved-from, so the caller must not read it afterwards.
  request.body = std::move(raw.body());
  request.remote_address = std::move(remote_address);
  return request;
}

// Without a '?', find gives npos and substr(0, npos) keeps the whole target.
std::string target_path(std::string_view target) { return url::unquote(target.substr(0, target.find('?')), false); }

namespace {

// Query members that carry secrets: the ride pages' session token, and the Strava
// callback's authorization code and OAuth state.
bool hidden_in_log(std::string_view name) { return name == "token" || name == "code" || name == "state"; }

}  // namespace

std::string loggable_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    // The name is percent-decoded before the comparison, so an encoded spelling of a hidden name
    // is masked too. A pair without '=' is copied unchanged.
    if (eq != std::string_view::npos && hidden_in_log(url::unquote(pair.substr(0, eq), true))) {
      out += pair.substr(0, eq + 1);
      out += "***";
    } else {
      out += pair;
    }
    // For example, "a=1&token=x" gives "a=1&token=***". An empty query after '?' is one empty
    // pair, so the result ends with "?".
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace korvane::http::wire
