/*
 * Turns validation fields and builder calls into JSON Schema values held as Json objects.
 * of(Field) maps a field's type through type_name, then adds its length, bound, choice, pattern
 * and default keywords, and of(Schema) gathers the fields into one object schema. can_refuse_text
 * tells the OpenAPI builder whether a route may answer 422.
 */
#include "http/json_schema.hpp"

#include <cmath>
#include <cstdint>

namespace korvane::http::json_schema {
namespace {

Json typed(const char* type) { return Json{{"type", type}}; }

// Any has no JSON Schema type name. The nullptr it falls through to tells of() to leave "type"
// out, so such a field accepts every value.
const char* type_name(FieldType type) {
  switch (type) {
    case FieldType::String: return "string";
    case FieldType::Integer: return "integer";
    case FieldType::Number: return "number";
    case FieldType::Boolean: return "boolean";
    case FieldType::Object: return "object";
    case FieldType::Array: return "array";
    case FieldType::Any: break;
  }
  return nullptr;
}

// A bound as JSON: whole values as integers, so an integer's bound reads as one.
Json bound(double value) {
  // For example, 5.0 is written as 5 and 2.5 stays 2.5. The 1e15 limit keeps the cast inside the
  // int64 range. NaN fails the equality and infinity fails the limit, so both stay doubles.
  if (std::nearbyint(value) == value && std::fabs(value) < 1e15) return static_cast<std::int64_t>(value);
  return value;
}

// Required members are listed in "required" in the order given, and optional ones only get a
// property. An optional member named like a required one replaces its schema but stays required.
Json with_members(std::initializer_list<std::pair<std::string, Json>> members,
                  std::initializer_list<std::pair<std::string, Json>> optional_members) {
  Json schema = typed("object");
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, member] : members) {
    properties[name] = member;
    required.push_back(name);
  }
  for (const auto& [name, member] : optional_members) properties[name] = member;
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

Json text() { return typed("string"); }
Json number() { return typed("number"); }
Json integer() { return typed("integer"); }
Json boolean() { return typed("boolean"); }
Json any() { return Json::object(); }
Json list(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json nullable(Json schema) {
  // A single type name gains null beside it, so {"type":"integer"} becomes
  // {"type":["integer","null"]}. An enum gains null too, or it would still refuse null. A schema
  // whose type is already a list, or that has no type (an anyOf), is wrapped in anyOf with a null
  // schema instead.
  if (schema.contains("type") && schema["type"].is_string()) {
    schema["type"] = Json::array({schema["type"], "null"});
    if (schema.contains("enum")) schema["enum"].push_back(nullptr);
    return schema;
  }
  if (schema.empty()) return schema;  // any value already takes null
  return Json{{"anyOf", Json::array({std::move(schema), typed("null")})}};
}

Json one_of_texts(std::initializer_list<const char*> texts) {
  Json schema = text();
  schema["enum"] = Json::array();
  for (const char* t : texts) schema["enum"].push_back(t);
  return schema;
}

Json object(std::initializer_list<std::pair<std::string, Json>> members) { return with_members(members, {}); }

Json object(std::initializer_list<std::pair<std::string, Json>> members,
            std::initializer_list<std::pair<std::string, Json>> optional_members) {
  return with_members(members, optional_members);
}

Json of(const Field& field) {
  Json schema = Json::object();
  if (const char* name = type_name(field.type)) schema["type"] = name;
  // Item types are given only for arrays that declare one. Items of type Any get the empty schema,
  // which takes every value.
  if (field.type == FieldType::Array && field.items) {
    const char* item = type_name(*field.items);
    schema["items"] = item != nullptr ? typed(item) : any();
  }
  const bool counts_items = field.type == FieldType::Array;
  if (field.min_length) schema[counts_items ? "minItems" : "minLength"] = *field.min_length;
  if (field.max_length) schema[counts_items ? "maxItems" : "maxLength"] = *field.max_length;
  if (field.ge) schema["minimum"] = bound(*field.ge);
  if (field.gt) schema["exclusiveMinimum"] = bound(*field.gt);
  if (field.le) schema["maximum"] = bound(*field.le);
  if (field.lt) schema["exclusiveMaximum"] = bound(*field.lt);
  if (!field.one_of.empty()) schema["enum"] = field.one_of;
  if (!field.pattern_text.empty()) schema["pattern"] = field.pattern_text;
  if (field.finite_only) schema["description"] = "A finite number.";
  // Null is added after every other keyword so that, when the schema is wrapped in anyOf, those
  // keywords move inside with it. The default comes afterwards so that it sits at the top level.
  if (field.nullable) schema = nullable(std::move(schema));
  // Only an optional field shows its default, and a null default is treated as having none.
  if (!field.required && !field.default_value.is_null()) schema["default"] = field.default_value;
  return schema;
}

Json of(const Schema& schema) {
  Json out = typed("object");
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& field : schema) {
    properties[field.name] = of(field);
    if (field.required) required.push_back(field.name);
  }
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

bool can_refuse_text(const Field& field) {
  // Only an optional String or Any field with no constraint takes every text. Anything else can
  // refuse: a required field can be missing, a non-text type must parse (an Integer given "abc"),
  // and each bound, length, choice, pattern, refinement or finiteness check can fail.
  const bool any_text = field.type == FieldType::String || field.type == FieldType::Any;
  return field.required || !any_text || field.min_length || field.max_length || field.ge || field.gt || field.le ||
         field.lt || !field.one_of.empty() || field.pattern_regex || field.refinement || field.finite_only;
}

}  // namespace korvane::http::json_schema
