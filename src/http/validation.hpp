// Declarative request validation. A schema is a list of fields; validating a JSON body or
// a query string gives `Fields`: every field in schema order (coerced the lenient way
// clients rely on: "5" for an integer, 1 for a boolean), read through typed accessors, or
// throws an HttpError 422 whose detail lists every problem:
//   {"detail": [{"type": "missing", "loc": ["body", "source_id"], "msg": "Field required",
//                "input": {...}}, ...]}
// Types, messages and the `ctx` member follow the conventions of Python's pydantic, which
// existing clients already parse.
#pragma once

#include "common/url_encoding.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

enum class FieldType { String, Integer, Number, Boolean, Object, Array, Any };

struct Field {
  std::string name;
  FieldType type = FieldType::Any;
  bool required = false;
  bool nullable = false;
  Json default_value;                  // used when optional and absent (null unless set)
  std::optional<std::size_t> min_length;
  std::optional<std::size_t> max_length;  // characters of a text, items of an array
  std::optional<double> ge, gt, le, lt;
  std::vector<std::string> one_of;     // allowed texts (a literal choice)
  std::optional<FieldType> items;      // element type of an Array
  bool finite_only = false;            // a Number must be finite (checked after the bounds)
  std::string pattern_text;            // a String must match this (ECMAScript, searched)
  std::shared_ptr<const std::regex> pattern_regex;
  // A check of the field's own, run on a value that passed every other one: the reason it
  // refuses the value (answered "value_error"), or none.
  std::function<std::optional<std::string>(const Json& value)> refinement;

  static Field make(std::string n, FieldType t) {
    Field f;
    f.name = std::move(n);
    f.type = t;
    return f;
  }
  static Field string(std::string n) { return make(std::move(n), FieldType::String); }
  static Field integer(std::string n) { return make(std::move(n), FieldType::Integer); }
  static Field number(std::string n) { return make(std::move(n), FieldType::Number); }
  static Field boolean(std::string n) { return make(std::move(n), FieldType::Boolean); }
  static Field object(std::string n) { return make(std::move(n), FieldType::Object); }
  static Field array(std::string n, std::optional<FieldType> of = std::nullopt) {
    Field f = make(std::move(n), FieldType::Array);
    f.items = of;
    return f;
  }
  static Field any(std::string n) { return make(std::move(n), FieldType::Any); }

  Field&& require() && { required = true; return std::move(*this); }
  Field&& allow_null() && { nullable = true; return std::move(*this); }
  Field&& or_default(Json v) && { default_value = std::move(v); return std::move(*this); }
  Field&& min_len(std::size_t n) && { min_length = n; return std::move(*this); }
  Field&& max_len(std::size_t n) && { max_length = n; return std::move(*this); }
  Field&& at_least(double v) && { ge = v; return std::move(*this); }
  Field&& above(double v) && { gt = v; return std::move(*this); }
  Field&& at_most(double v) && { le = v; return std::move(*this); }
  Field&& below(double v) && { lt = v; return std::move(*this); }
  Field&& choices(std::vector<std::string> v) && { one_of = std::move(v); return std::move(*this); }
  Field&& finite() && { finite_only = true; return std::move(*this); }
  Field&& pattern(std::string regex) && {
    pattern_regex = std::make_shared<const std::regex>(regex, std::regex::ECMAScript);
    pattern_text = std::move(regex);
    return std::move(*this);
  }
  Field&& refine(std::function<std::optional<std::string>(const Json&)> check) && {
    refinement = std::move(check);
    return std::move(*this);
  }
};

using Schema = std::vector<Field>;

// Collects problems; throw_if_any() raises the 422. Each entry is written as answer text as
// it is added, so a large input (the whole body repeated by every "missing" entry) is never
// copied as a document: the answer's text is all the memory it costs.
class Problems {
 public:
  void add(std::string type, const Json& loc, std::string_view msg, const Json& input, const Json& ctx = nullptr);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void throw_if_any() const;
  HttpError to_error() const;  // the 422 answer listing the problems

 private:
  std::string text_;  // the entries, comma-separated
  std::size_t count_ = 0;
};

// The validated members of a body or query. Every schema field is there (an absent
// optional one holds its default); given() tells whether the request named it, so an
// absent member and an explicit null can be told apart. The typed accessors throw
// std::logic_error when the value is not of the asked type: the schema guarantees the type,
// so that is a mistake of the handler, answered 500.
class Fields {
 public:
  Fields() = default;
  Fields(Json values, std::set<std::string, std::less<>> given)
      : values_(std::move(values)), given_(std::move(given)) {}

  const Json& json() const { return values_; }
  const Json& operator[](std::string_view name) const;
  bool given(std::string_view name) const { return given_.contains(name); }
  bool is_null(std::string_view name) const { return (*this)[name].is_null(); }

  std::string text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;  // none when null
  double number(std::string_view name) const;
  std::optional<double> optional_number(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  std::optional<std::int64_t> optional_integer(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<bool> optional_boolean(std::string_view name) const;

 private:
  Json values_ = Json::object();
  std::set<std::string, std::less<>> given_;
};

// The answer a `.pattern()` field gives, for a rule only the domain can apply (a source id
// that must be a Strava id for some sources only): the 422 error with that one problem.
HttpError pattern_mismatch(const Json& loc, const Json& input, std::string_view pattern);

// Validates one value against a field; appends problems under `loc`; returns the coerced
// value (unchanged input when it has problems).
Json check_value(const Field& field, const Json& value, const Json& loc, Problems& problems,
                 bool from_text);

// The request body as a JSON object. An absent/empty body, a body that is not JSON and a
// JSON value that is not an object are problems of their own.
Fields validate_body(const Request& request, const Schema& schema);
// For endpoints whose body may be left out: none for an empty body or the JSON null,
// otherwise validate_body's answer. The body is parsed once.
std::optional<Fields> optional_body(const Request& request, const Schema& schema);
// Like validate_body, for a JSON object already parsed (nested objects of a body).
Fields validate_object(const Json& document, const Schema& schema, const Json& loc_prefix, Problems& problems);
// Query members (texts, coerced to each field's type); the last value wins when repeated.
Fields validate_query(const Request& request, const Schema& schema);
// A form body (Content-Type application/x-www-form-urlencoded, read by url::parse_form
// within `limits`): its fields as texts coerced to each field's type, with loc
// ["body", name]. Another content type, or a body parse_form refuses, is one problem with
// loc ["body"].
Fields validate_form(const Request& request, const Schema& schema, const url::FormLimits& limits = {});
// The path parameters ({name} segments) coerced to each field's type, with loc
// ["path", name]. Every field is required: a route's pattern names its parameters.
Fields validate_path(const Request& request, const Schema& schema);

// The boolean forms of query texts: 1 true t yes y on / 0 false f no n off, any case.
std::optional<bool> parse_bool_text(std::string_view text);

}  // namespace korvane::http
