// What a route declares about itself beside its handler, for the API description
// (GET /openapi.json, http/openapi.hpp): who may call it, the validation schemas of its path,
// query and body (the very ones its handler validates with), and its answers by status.
//   routes.get("/api/rides/{ride_id}", get_ride,
//              {.summary = "One ride of the caller, with its statistics",
//               .access = http::Access::SignedIn,
//               .path = &kRidePath,
//               .answers = {http::ok("The ride", kRide), http::error(404, "\"Ride not found\"")}});
// The answers every route of a kind gives are added by the description itself: 401 for a
// route that needs a session, 422 for a route whose schemas can refuse a request, 413 for a
// route that reads a body.
#pragma once

#include "common/json_text.hpp"
#include "http/validation.hpp"

#include <string>
#include <utility>
#include <vector>

namespace korvane::http {

enum class Access {
  Public,          // anyone
  SignedIn,        // a session token in the Authorization header ("Bearer ..."), 401 without
  OptionalSignIn,  // the session token is read when there is one
  SignedInPage,    // an HTML page: the `token` query member or the Authorization header, 401 without
};

// A schema with a name: listed once under the description's components and referred to by
// every answer that uses it.
struct Component {
  std::string name{};
  Json schema{};

  Json ref() const { return Json{{"$ref", "#/components/schemas/" + name}}; }
};

struct AnswerBody {
  std::string content_type{};         // empty: the answer has no body
  Json schema{};                      // of the body
  std::vector<Component> components{};  // the components `schema` refers to
};

struct AnswerHeader {
  std::string name{};
  std::string description{};
  Json schema{};
};

struct Answer {
  int status = 200;
  std::string description{};
  AnswerBody body{};
  std::vector<AnswerHeader> headers{};
};

enum class BodyForm { Json, OptionalJson, Form };

struct RequestBody {
  const Schema* fields = nullptr;  // null: the route reads no body
  BodyForm form = BodyForm::Json;
};

inline RequestBody json_body(const Schema& fields) { return {&fields, BodyForm::Json}; }
// A body that may be left out (empty, or the JSON null).
inline RequestBody optional_json_body(const Schema& fields) { return {&fields, BodyForm::OptionalJson}; }
// application/x-www-form-urlencoded.
inline RequestBody form_body(const Schema& fields) { return {&fields, BodyForm::Form}; }

// The body of every error answer, {"detail": "..."}, and of a refused request's 422,
// {"detail": [{"type", "loc", "msg", "input", "ctx"?}, ...]}.
const Component& error_component();
const Component& validation_error_component();

// 200 with a JSON body.
Answer ok(std::string description, Json schema);
Answer ok(std::string description, const Component& component);
// 200 with a JSON array of a component.
Answer ok_list(std::string description, const Component& item);
// Another status with a JSON body.
Answer json_answer(int status, std::string description, Json schema);
// An answer of another content type, its body described as text (HTML, SVG, ...).
Answer content_answer(int status, std::string description, std::string content_type);
Answer no_content(std::string description);  // 204
// An error answer, {"detail": "..."}; the description names the details.
Answer error(int status, std::string description);
// A 422 that is either a refused request's problem list or a domain error's detail text.
Answer invalid(std::string description);
// 429 with its Retry-After header.
Answer too_many(std::string description);

}  // namespace korvane::http
