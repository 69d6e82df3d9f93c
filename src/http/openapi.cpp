/*
 * Builds the OpenAPI 3.1.0 document from the router's route entries. For each route,
 * openapi_document derives the path template, an operationId, the parameters (from the braces of
 * the pattern and the route's path and query schemas), the request body, the answers and the
 * security requirement. answers_of adds the answers implied by a route's access and validation to
 * those it declared. responses_of records the component schemas those answers use in one
 * Components registry, which is written under components at the end. Inconsistencies throw
 * std::logic_error instead of producing a document.
 */
#include "http/openapi.hpp"

#include "http/json_schema.hpp"

#include <cctype>
#include <map>
#include <stdexcept>

namespace korvane::http {
namespace {

constexpr const char* kBearer = "bearer";
constexpr const char* kPageToken = "pageToken";

struct PathParameter {
  std::string name;
  bool rest = false;  // {name:path}: the rest of the path
};

std::vector<PathParameter> path_parameters(std::string_view pattern) {
  std::vector<PathParameter> parameters;
  // An unclosed brace ends the scan. For example, "/files/{id}/{rest:path}" gives id, then rest
  // marked as the rest of the path.
  std::size_t open = pattern.find('{');
  while (open != std::string_view::npos) {
    const std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    PathParameter parameter;
    if (name.ends_with(":path")) {
      name.remove_suffix(5);
      parameter.rest = true;
    }
    parameter.name = std::string(name);
    parameters.push_back(std::move(parameter));
    open = pattern.find('{', close);
  }
  return parameters;
}

const Field* find_field(const Schema* schema, std::string_view name) {
  // A null schema or an undeclared name gives null, and the caller then describes the path
  // parameter as plain text.
  if (schema == nullptr) return nullptr;
  for (const auto& field : *schema) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

bool can_refuse(const Schema* schema) {
  if (schema == nullptr) return false;
  for (const auto& field : *schema) {
    if (json_schema::can_refuse_text(field)) return true;
  }
  return false;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "GET /api/rides/{ride_id}" -> "get_api_rides_ride_id".
std::string operation_id(const std::string& method, std::string_view path) {
  std::string id = lower(method);
  // gap starts true, so the first alphanumeric after the method gets an underscore. Each run of
  // other characters collapses into one underscore, and trailing ones add nothing: "POST
  // /auth/device/" gives "post_auth_device".
  bool gap = true;
  for (const char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap) id += '_';
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      gap = false;
    } else {
      gap = true;
    }
  }
  return id;
}

Json parameters_of(const Router::Entry& route) {
  const auto& options = route.options;
  Json parameters = Json::array();
  // Path parameters are always required in OpenAPI. Query members follow in the schema's order,
  // each with its own required flag.
  for (const auto& parameter : path_parameters(route.pattern)) {
    const Field* field = find_field(options.path, parameter.name);
    Json item = Json{{"name", parameter.name}, {"in", "path"}, {"required", true}};
    if (parameter.rest) item["description"] = "The rest of the path; it may hold slashes.";
    item["schema"] = field != nullptr ? json_schema::of(*field) : json_schema::text();
    parameters.push_back(std::move(item));
  }
  if (options.query != nullptr) {
    for (const auto& field : *options.query) {
      parameters.push_back(Json{{"name", field.name},
                                {"in", "query"},
                                {"required", field.required},
                                {"schema", json_schema::of(field)}});
    }
  }
  return parameters;
}

Json request_body_of(const RequestBody& body) {
  // A form body uses the form content type with the same schema. An optional JSON body is marked
  // not required, and its schema also takes null.
  Json schema = json_schema::of(*body.fields);
  std::string content_type = "application/json";
  if (body.form == BodyForm::Form) content_type = "application/x-www-form-urlencoded";
  if (body.form == BodyForm::OptionalJson) schema = json_schema::nullable(std::move(schema));
  Json out = Json::object();
  out["required"] = body.form != BodyForm::OptionalJson;
  out["content"] = Json{{content_type, Json{{"schema", std::move(schema)}}}};
  return out;
}

Json security_of(Access access) {
  // Entries of a security list are alternatives. The empty object lets OptionalSignIn routes go
  // without a token, and SignedInPage routes take either the bearer header or the token query
  // member. Public gives null, so the caller leaves security out.
  const Json bearer = Json{{kBearer, Json::array()}};
  switch (access) {
    case Access::Public: break;
    case Access::SignedIn: return Json::array({bearer});
    case Access::OptionalSignIn: return Json::array({Json::object(), bearer});
    case Access::SignedInPage: return Json::array({bearer, Json{{kPageToken, Json::array()}}});
  }
  return nullptr;
}

// The answers a route gives: its declared ones, and those every route of its kind gives.
std::vector<Answer> answers_of(const RouteOptions& options) {
  // Declared answers are copied first, and an implied one is added only when its status is not
  // declared, so a route can replace the standard wording.
  std::vector<Answer> answers = options.answers;
  const auto declared = [&answers](int status) {
    for (const auto& answer : answers) {
      if (answer.status == status) return true;
    }
    return false;
  };
  const bool reads_body = options.body.fields != nullptr;
  // Only the access levels that demand a session add 401; OptionalSignIn does not.
  if ((options.access == Access::SignedIn || options.access == Access::SignedInPage) && !declared(401)) {
    answers.push_back(error(401, "\"Authentication required\": no session token, or one that is invalid, "
                                 "expired or revoked."));
  }
  // A 422 answer comes with any route that reads a body, or when a path or query field can refuse
  // text. Its schema is the validation error component, which is registered along with the answer.
  if ((reads_body || can_refuse(options.path) || can_refuse(options.query)) && !declared(422)) {
    answers.push_back(Answer{422, "The request was refused by validation: each problem listed.",
                             AnswerBody{"application/json", validation_error_component().ref(),
                                        {validation_error_component()}},
                             {}});
  }
  if (reads_body && !declared(413)) {
    answers.push_back(error(413, "\"Request body too large\": the body is longer than the route reads."));
  }
  return answers;
}

// Gathers component schemas from every answer by name. A name seen again is accepted only with an
// identical schema, so a shared component such as the validation error is stored once. The map
// keeps the names sorted.
class Components {
 public:
  void add(const Component& component) {
    auto [it, added] = schemas_.emplace(component.name, component.schema);
    if (!added && it->second != component.schema) {
      throw std::logic_error("two API components are named " + component.name);
    }
  }
  Json schemas() const {
    Json out = Json::object();
    for (const auto& [name, schema] : schemas_) out[name] = schema;
    return out;
  }

 private:
  std::map<std::string, Json> schemas_;
};

Json responses_of(const RouteOptions& options, const std::string& where, Components& components) {
  std::map<int, Json> by_status;
  for (const auto& answer : answers_of(options)) {
    Json response = Json{{"description", answer.description}};
    if (!answer.body.content_type.empty()) {
      response["content"] = Json{{answer.body.content_type, Json{{"schema", answer.body.schema}}}};
      for (const auto& component : answer.body.components) components.add(component);
    }
    if (!answer.headers.empty()) {
      Json headers = Json::object();
      for (const auto& header : answer.headers) {
        headers[header.name] = Json{{"description", header.description}, {"schema", header.schema}};
      }
      response["headers"] = std::move(headers);
    }
    // Implied answers never repeat a declared status, so a duplicate here means the route declared
    // one status twice.
    if (!by_status.emplace(answer.status, std::move(response)).second) {
      throw std::logic_error(where + " declares its " + std::to_string(answer.status) + " answer twice");
    }
  }
  Json responses = Json::object();
  // The map yields statuses in numeric order, and OpenAPI keys them as strings such as "401".
  for (auto& [status, response] : by_status) responses[std::to_string(status)] = std::move(response);
  return responses;
}

Json security_schemes() {
  Json schemes = Json::object();
  // These names match the ones security_of refers to. The page token is an apiKey read from the
  // query member "token".
  schemes[kBearer] = Json{{"type", "http"},
                          {"scheme", "bearer"},
                          {"bearerFormat", "JWT"},
                          {"description", "The session token of POST /auth/device."}};
  schemes[kPageToken] = Json{{"type", "apiKey"},
                             {"in", "query"},
                             {"name", "token"},
                             {"description", "The session token, for the HTML pages a browser opens."}};
  return schemes;
}

}  // namespace

std::string openapi_path(std::string_view pattern) {
  std::string path;
  std::size_t from = 0;
  while (from < pattern.size()) {
    // Each ":path}" is cut down to its closing brace, so "/files/{rest:path}" becomes
    // "/files/{rest}".
    const std::size_t rest = pattern.find(":path}", from);
    if (rest == std::string_view::npos) break;
    path += pattern.substr(from, rest - from);
    path += '}';
    from = rest + 6;
  }
  path += pattern.substr(from);
  return path;
}

Json openapi_document(const Router& router, const ApiInfo& info) {
  Components components;
  Json paths = Json::object();
  for (const auto& route : router.routes()) {
    const auto& options = route.options;
    const std::string path = openapi_path(route.pattern);
    const std::string method = lower(route.method);
    const std::string where = route.method + " " + route.pattern;
    // operator[] creates the path item on first use. Two patterns that differ only by ":path"
    // share one template, so with the same method they collide here as a route registered twice.
    Json& item = paths[path];
    if (item.contains(method)) throw std::logic_error(where + " is registered twice");

    Json operation = Json::object();
    if (!options.summary.empty()) operation["summary"] = options.summary;
    // The id is made from the converted path, so ":path" adds nothing to it.
    operation["operationId"] = operation_id(route.method, path);
    Json parameters = parameters_of(route);
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);
    if (options.body.fields != nullptr) operation["requestBody"] = request_body_of(options.body);
    operation["responses"] = responses_of(options, where, components);
    if (Json security = security_of(options.access); !security.is_null()) operation["security"] = std::move(security);
    item[method] = std::move(operation);
  }

  Json document = Json::object();
  document["openapi"] = "3.1.0";
  document["info"] = Json{{"title", info.title}, {"version", info.version}, {"description", info.description}};
  document["paths"] = std::move(paths);
  document["components"] = Json{{"schemas", components.schemas()}, {"securitySchemes", security_schemes()}};
  return document;
}

}  // namespace korvane::http
