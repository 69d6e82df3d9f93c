/*
 * Checks that openapi_document turns a Router's registered routes and their options into an
 * OpenAPI 3.1.0 document. Each test registers routes with handlers that are never run, plus
 * per-route options: access level, path and query schemas, a body and declared answers. It then
 * builds the document with kInfo and reads single operations through operation() and their status
 * keys through statuses(). The tests pin how access levels become security requirements and which
 * common answers (401, 413, 422, 429) are added or replaced by declared ones. They also pin that
 * named components are collected once, and which route tables make the builder throw
 * std::logic_error.
 */
#include "http/openapi.hpp"

#include "common/json_read.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane::http {
namespace {

// Builds a handler that answers with an empty response. The document is built only from route
// options, and no test in this file calls a handler.
Handler nothing() {
  return [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(); };
}

// Expected back verbatim as the document's info object: title, version and description.
const ApiInfo kInfo{"Test API", "1.2.3", "For the tests"};

const Schema kRidePath = {Field::string("ride_id")};
// The pattern is expected to reach the path parameter's schema unchanged, as the form route test
// checks.
const Schema kPagePath = {Field::string("page_id").pattern("^p[0-9]+$")};
// One required string with a minimum length and one defaulted string. The search route expects
// them as query parameters in this order, with required true and then false, and with minLength
// and default carried into each schema.
const Schema kQuery = {Field::string("q").require().min_len(1), Field::string("units").or_default("metric")};
const Schema kPlainQuery = {Field::string("units").or_default("metric")};
// allow_null is expected to turn the schema type into the list number or null, and at_least to
// become minimum 0.
const Schema kBody = {Field::number("distance_m").allow_null().at_least(0.0)};

// A named component. Answers that use it should refer to it by $ref, and the document should hold
// its schema once under components.
const Component kThing{"Thing", Json{{"type", "object"}}};

// Looks up one operation by its OpenAPI path template and its lower-case method key.
Json operation(const Json& document, const std::string& path, const std::string& method) {
  return document.at("paths").at(path).at(method);
}

// Collects an operation's response status keys in the order the Json object iterates them. Each
// expected list below is written in ascending order.
std::vector<std::string> statuses(const Json& op) {
  std::vector<std::string> out;
  for (const auto& [status, response] : op.at("responses").items()) out.push_back(status);
  return out;
}

TEST(OpenApi, DescribesEveryRouteWithItsParametersBodyAndAnswers) {
  Router router;
  // Four routes, one of each kind: a signed-in GET with a path schema and two declared answers, a
  // signed-in POST with a JSON body, a public rest-of-path static route, and a public search with
  // a query schema.
  router.get("/api/rides/{ride_id}", nothing(),
             {.summary = "One ride",
              .access = Access::SignedIn,
              .path = &kRidePath,
              .answers = {ok("The ride", kThing), error(404, "\"Ride not found\"")}});
  router.post("/api/rides/{ride_id}/reset-start", nothing(),
              {.access = Access::SignedIn,
               .path = &kRidePath,
               .body = json_body(kBody),
               .answers = {ok("Reset", Json{{"type", "object"}})}});
  // The template is registered with the :path marker. content_answer declares a 200 under its own
  // media type rather than JSON.
  router.get("/static/classic/{path:path}", nothing(), {.answers = {content_answer(200, "A file", "image/svg+xml")}});
  router.get("/search", nothing(), {.query = &kQuery, .answers = {ok_list("Things", kThing)}});

  const Json document = openapi_document(router, kInfo);
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  EXPECT_EQ(document.at("info"),
            json_read::parse(R"({"title":"Test API","version":"1.2.3","description":"For the tests"})"));
  // One entry per distinct template after openapi_path. The two ride routes differ in path, so
  // they are two entries, and the total is 4.
  EXPECT_EQ(document.at("paths").size(), 4u);

  const Json get_ride = operation(document, "/api/rides/{ride_id}", "get");
  EXPECT_EQ(get_ride.at("summary"), "One ride");
  // The expected id is the lower-case method, then the template's words joined by underscores:
  // get, api, rides, ride_id.
  EXPECT_EQ(get_ride.at("operationId"), "get_api_rides_ride_id");
  EXPECT_EQ(get_ride.at("parameters"),
            json_read::parse(R"([{"name":"ride_id","in":"path","required":true,"schema":{"type":"string"}}])"));
  EXPECT_EQ(get_ride.at("security"), json_read::parse(R"([{"bearer":[]}])"));
  // Declared 200 and 404, and the 401 of a route that needs a session; a plain text path
  // refuses nothing, so no 422.
  EXPECT_EQ(statuses(get_ride), (std::vector<std::string>{"200", "401", "404"}));
  // ok() with a Component yields a $ref to it rather than the inlined schema.
  EXPECT_EQ(get_ride.at("responses").at("200").at("content").at("application/json").at("schema"),
            json_read::parse(R"({"$ref":"#/components/schemas/Thing"})"));
  EXPECT_EQ(get_ride.at("responses").at("404").at("description"), "\"Ride not found\"");
  // The added 401 points to the shared Error component, which is why Error is counted among the
  // schemas at the end.
  EXPECT_EQ(get_ride.at("responses").at("401").at("content").at("application/json").at("schema"),
            json_read::parse(R"({"$ref":"#/components/schemas/Error"})"));

  const Json reset = operation(document, "/api/rides/{ride_id}/reset-start", "post");
  // json_body marks the body as required. kBody's nullable number with at_least 0 appears as the
  // type list plus minimum.
  EXPECT_EQ(reset.at("requestBody"), json_read::parse(R"({"required":true,"content":{"application/json":{"schema":
      {"type":"object","properties":{"distance_m":{"type":["number","null"],"minimum":0}}}}}})"));
  // The declared 200, the 401 of a signed-in route, and the 413 and 422 that the test expects for
  // a route with a JSON body.
  EXPECT_EQ(statuses(reset), (std::vector<std::string>{"200", "401", "413", "422"}));
  EXPECT_EQ(reset.at("responses").at("422").at("content").at("application/json").at("schema"),
            json_read::parse(R"({"$ref":"#/components/schemas/ValidationError"})"));

  // Looked up under the template with the :path marker dropped, the same form that openapi_path
  // gives.
  const Json file = operation(document, "/static/classic/{path}", "get");
  EXPECT_EQ(file.at("parameters").at(0).at("name"), "path");
  EXPECT_EQ(file.at("parameters").at(0).at("in"), "path");
  // No access option is a public route: the operation carries no security key at all.
  EXPECT_FALSE(file.contains("security"));
  EXPECT_EQ(file.at("responses").at("200").at("content").at("image/svg+xml").at("schema"),
            json_read::parse(R"({"type":"string"})"));

  const Json search = operation(document, "/search", "get");
  EXPECT_EQ(search.at("parameters"), json_read::parse(R"([
      {"name":"q","in":"query","required":true,"schema":{"type":"string","minLength":1}},
      {"name":"units","in":"query","required":false,"schema":{"type":"string","default":"metric"}}])"));
  // No 401 on a public route. The 422 is expected because the query schema has a required field
  // with a length rule.
  EXPECT_EQ(statuses(search), (std::vector<std::string>{"200", "422"}));
  // ok_list wraps the component's $ref as the items of an array schema.
  EXPECT_EQ(search.at("responses").at("200").at("content").at("application/json").at("schema"),
            json_read::parse(R"({"type":"array","items":{"$ref":"#/components/schemas/Thing"}})"));

  // Every named schema an answer uses, once; the security schemes.
  const Json& components = document.at("components");
  EXPECT_EQ(components.at("schemas").at("Thing"), kThing.schema);
  EXPECT_EQ(components.at("schemas").at("Error"), error_component().schema);
  EXPECT_EQ(components.at("schemas").at("ValidationError"), validation_error_component().schema);
  // Exactly three. Thing is used by two routes but is stored once, and Error and ValidationError
  // come from the added 401 and 422.
  EXPECT_EQ(components.at("schemas").size(), 3u);
  // Both security schemes are present, although no route here uses pageToken.
  EXPECT_EQ(components.at("securitySchemes").at("bearer").at("scheme"), "bearer");
  EXPECT_EQ(components.at("securitySchemes").at("pageToken").at("in"), "query");
}

TEST(OpenApi, SaysWhoMayCallARoute) {
  Router router;
  router.get("/public", nothing(), {.answers = {ok("Yes", Json::object())}});
  router.get("/signed-in", nothing(), {.access = Access::SignedIn, .answers = {ok("Yes", Json::object())}});
  // OptionalSignIn pairs an empty requirement with bearer, so a caller without a token also
  // qualifies.
  router.post("/device", nothing(), {.access = Access::OptionalSignIn, .answers = {ok("Yes", Json::object())}});
  // SignedInPage accepts either a bearer token or the pageToken query scheme.
  router.get("/page", nothing(),
             {.access = Access::SignedInPage, .query = &kPlainQuery,
              .answers = {content_answer(200, "A page", "text/html")}});
  const Json document = openapi_document(router, kInfo);

  EXPECT_FALSE(operation(document, "/public", "get").contains("security"));
  EXPECT_EQ(operation(document, "/signed-in", "get").at("security"), json_read::parse(R"([{"bearer":[]}])"));
  // The token is optional: an empty requirement beside the bearer.
  EXPECT_EQ(operation(document, "/device", "post").at("security"), json_read::parse(R"([{},{"bearer":[]}])"));
  EXPECT_EQ(operation(document, "/page", "get").at("security"),
            json_read::parse(R"([{"bearer":[]},{"pageToken":[]}])"));
  // 401 only where a session is needed.
  EXPECT_EQ(statuses(operation(document, "/public", "get")), (std::vector<std::string>{"200"}));
  // An optional sign-in gets no 401, because a missing session is not refused.
  EXPECT_EQ(statuses(operation(document, "/device", "post")), (std::vector<std::string>{"200"}));
  // The page still gets its 401. No 422 is expected for a query whose one field is a defaulted
  // string with no other rule.
  EXPECT_EQ(statuses(operation(document, "/page", "get")), (std::vector<std::string>{"200", "401"}));
}

TEST(OpenApi, DeclaredAnswersTakeThePlaceOfTheCommonOnes) {
  Router router;
  // Declares its own 401, a 422 through invalid() and a 429, and the builder is expected to use
  // them in place of the common answers.
  router.post("/form/{page_id}", nothing(),
              {.access = Access::SignedIn,
               .path = &kPagePath,
               .body = form_body(kQuery),
               .answers = {content_answer(200, "Done", "text/html"), invalid("A list or a text"),
                           error(401, "Own 401"), too_many("Slow down")}});
  router.post("/optional", nothing(), {.body = optional_json_body(kBody), .answers = {no_content("Done")}});
  const Json document = openapi_document(router, kInfo);

  const Json form = operation(document, "/form/{page_id}", "post");
  // form_body is expected to give the form media type as the first, and here only, content key.
  EXPECT_EQ(form.at("requestBody").at("content").begin().key(), "application/x-www-form-urlencoded");
  EXPECT_EQ(form.at("responses").at("401").at("description"), "Own 401");
  // invalid() widens the 422 to either the validation shape or the plain error shape.
  EXPECT_EQ(form.at("responses").at("422").at("content").at("application/json").at("schema"),
            json_read::parse(R"({"anyOf":[{"$ref":"#/components/schemas/ValidationError"},
                                         {"$ref":"#/components/schemas/Error"}]})"));
  // too_many is expected to add a Retry-After header typed as integer.
  EXPECT_EQ(form.at("responses").at("429").at("headers").at("Retry-After").at("schema").at("type"), "integer");
  // kPagePath's pattern sits beside type string in the parameter schema.
  EXPECT_EQ(form.at("parameters").at(0).at("schema"), json_read::parse(R"({"type":"string","pattern":"^p[0-9]+$"})"));

  const Json optional = operation(document, "/optional", "post");
  // optional_json_body leaves the body not required, and its schema type also admits null.
  EXPECT_EQ(optional.at("requestBody").at("required"), false);
  EXPECT_EQ(optional.at("requestBody").at("content").at("application/json").at("schema").at("type"),
            json_read::parse(R"(["object","null"])"));
  // no_content gives a 204 with a description but no content entry.
  EXPECT_FALSE(optional.at("responses").at("204").contains("content"));
}

// Three tables the builder must refuse with std::logic_error rather than describe.
TEST(OpenApi, RefusesATableItCannotDescribeTruthfully) {
  {
    Router router;
    router.get("/twice", nothing(), {.answers = {ok("A", Json::object())}});
    // The same method and path registered twice.
    router.get("/twice", nothing(), {.answers = {ok("B", Json::object())}});
    EXPECT_THROW(openapi_document(router, kInfo), std::logic_error);
  }
  {
    Router router;
    // Two declared answers with the same status, 200.
    router.get("/answers", nothing(), {.answers = {ok("A", Json::object()), ok("B", Json::object())}});
    EXPECT_THROW(openapi_document(router, kInfo), std::logic_error);
  }
  {
    // A second component named Thing with a different schema: one name under components cannot
    // hold two schemas.
    const Component other{"Thing", Json{{"type", "array"}}};
    Router router;
    router.get("/a", nothing(), {.answers = {ok("A", kThing)}});
    router.get("/b", nothing(), {.answers = {ok("B", other)}});
    EXPECT_THROW(openapi_document(router, kInfo), std::logic_error);
  }
}

TEST(OpenApi, PathTemplatesDropTheRestMarker) {
  // Only the :path suffix inside braces is removed. Templates without it and literal paths pass
  // through unchanged.
  EXPECT_EQ(openapi_path("/static/classic/{path:path}"), "/static/classic/{path}");
  EXPECT_EQ(openapi_path("/api/rides/{ride_id}/samples"), "/api/rides/{ride_id}/samples");
  EXPECT_EQ(openapi_path("/health"), "/health");
}

}  // namespace
}  // namespace korvane::http
