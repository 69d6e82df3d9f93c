/*
 * Builds the answer declarations that routes list for the API description. When a body's schema is
 * a $ref, its Answer also carries the Component it points to, so the description can list that
 * schema under its components. The two error components are built once, on first use, and shared
 * by reference.
 */
#include "http/route_declaration.hpp"

#include "http/json_schema.hpp"

namespace korvane::http {
namespace {

constexpr const char* kJson = "application/json";

AnswerBody component_body(const Component& component) { return {kJson, component.ref(), {component}}; }

}  // namespace

const Component& error_component() {
  static const Component component{
      "Error", json_schema::object({{"detail", json_schema::text()}})};
  return component;
}

const Component& validation_error_component() {
  // The lambda runs once: loc is a list whose items are text or integers, and ctx is passed apart
  // from the four other members, matching the header's note that it may be absent.
  static const Component component = [] {
    Json loc = json_schema::list(Json{{"anyOf", Json::array({json_schema::text(), json_schema::integer()})}});
    Json problem = json_schema::object({{"type", json_schema::text()},
                                        {"loc", std::move(loc)},
                                        {"msg", json_schema::text()},
                                        {"input", json_schema::any()}},
                                       {{"ctx", Json{{"type", "object"}}}});
    return Component{"ValidationError", json_schema::object({{"detail", json_schema::list(std::move(problem))}})};
  }();
  return component;
}

Answer ok(std::string description, Json schema) { return json_answer(200, std::move(description), std::move(schema)); }

Answer ok(std::string description, const Component& component) {
  return Answer{200, std::move(description), component_body(component), {}};
}

Answer ok_list(std::string description, const Component& item) {
  return Answer{200, std::move(description), AnswerBody{kJson, json_schema::list(item.ref()), {item}}, {}};
}

Answer json_answer(int status, std::string description, Json schema) {
  return Answer{status, std::move(description), AnswerBody{kJson, std::move(schema), {}}, {}};
}

Answer content_answer(int status, std::string description, std::string content_type) {
  // The body is described as plain text whatever the content type, and it carries no components.
  return Answer{status, std::move(description), AnswerBody{std::move(content_type), json_schema::text(), {}}, {}};
}

Answer no_content(std::string description) { return Answer{204, std::move(description), {}, {}}; }

Answer error(int status, std::string description) {
  return Answer{status, std::move(description), component_body(error_component()), {}};
}

Answer invalid(std::string description) {
  const auto& list = validation_error_component();
  const auto& text = error_component();
  // The 422 body may take either shape, so its schema is an anyOf of both references, and both
  // components travel with it.
  return Answer{422, std::move(description),
                AnswerBody{kJson, Json{{"anyOf", Json::array({list.ref(), text.ref()})}}, {list, text}}, {}};
}

Answer too_many(std::string description) {
  // Built on error() so the body stays the Error component; only the Retry-After header, an
  // integer of at least 1, is added.
  Answer answer = error(429, std::move(description));
  answer.headers.push_back({"Retry-After", "Whole seconds (at least 1) until the next attempt can pass.",
                            Json{{"type", "integer"}, {"minimum", 1}}});
  return answer;
}

}  // namespace korvane::http
