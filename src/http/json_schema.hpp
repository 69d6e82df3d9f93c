// JSON Schema (draft 2020-12, the dialect of OpenAPI 3.1) for the API description: what a
// validation schema (http/validation.hpp) accepts, said by the schema itself, and small
// builders for the schemas of answer bodies.
//   json_schema::object({{"id", json_schema::text()}, {"ftp", json_schema::nullable(json_schema::integer())}})
#pragma once

#include "common/json_text.hpp"
#include "http/validation.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace korvane::http::json_schema {

Json text();
Json number();
Json integer();
Json boolean();
Json any();                   // every JSON value
Json list(Json items);        // an array of `items`
Json nullable(Json schema);   // `schema` or null
Json one_of_texts(std::initializer_list<const char*> texts);

// An object whose members are all present (some may be null), in this order. Members the
// object may carry beyond these are allowed: clients ignore what they do not know.
Json object(std::initializer_list<std::pair<std::string, Json>> members);
// The same with optional members beside the ones always present.
Json object(std::initializer_list<std::pair<std::string, Json>> members,
            std::initializer_list<std::pair<std::string, Json>> optional_members);

// The values a field accepts: its type (with null when it allows null), bounds, lengths,
// choices, pattern (searched, as ECMAScript does) and default. A refinement has no JSON
// Schema form and is left out; a number that must be finite says so in its description.
Json of(const Field& field);
// A JSON object validated by `schema`: each field a property, in order; the required ones
// listed.
Json of(const Schema& schema);

// Whether a field can refuse a value that comes as text (a query member, a path segment):
// answered 422.
bool can_refuse_text(const Field& field);

}  // namespace korvane::http::json_schema
