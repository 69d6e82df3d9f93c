// The server's reading of a request apart from the socket, shared by the server and the
// fuzz target of the request path: the Request that handlers see made from a parsed Beast
// request, the decoded path of a target, and the target as the access log shows it.
#pragma once

#include "http/message.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace korvane::http::wire {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The request as handlers see it. The raw request's body is moved, not copied.
Request to_request(RawRequest& raw, std::string remote_address);
// The percent-decoded path of a request target, without its query.
std::string target_path(std::string_view target);
// The target with the value of every `token`, `code` and `state` query member replaced by
// "***": the ride pages take the session token there, the Strava callback its
// authorization code and OAuth state.
std::string loggable_target(std::string_view target);

}  // namespace korvane::http::wire
