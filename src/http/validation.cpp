/*
 * Checks request input against a Schema of Fields and gathers every failure into Problems.
 * Problems writes each failure as a JSON error object with type, loc, msg, input and an optional
 * ctx, and throws them together as one 422 HttpError. validate_body, validate_query, validate_form
 * and validate_path each gather raw values and call check_value per field, and they throw only
 * after all fields are checked, so one answer lists every problem. check_value dispatches on the
 * field's type and runs the refinement only when the type check added nothing. The resulting
 * Fields holds the coerced values and the set of names the client actually gave.
 */
#include "http/validation.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace korvane::http {
namespace {

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

Json number_json(double v) {
  // Integral values below 1e15 in magnitude become int64, so a bound of 5.0 is written as 5. The
  // magnitude cap keeps the cast in range; fractional or larger values stay doubles.
  if (std::nearbyint(v) == v && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

std::string format_bound(double v) {
  return json_text::http(number_json(v));
}

// Whitespace is stripped and one leading "+" dropped, since from_chars does not take it. The rest
// must be consumed entirely, so "12abc", "" and values outside int64 all give nullopt.
std::optional<std::int64_t> parse_int_text(std::string_view s) {
  s = text::strip(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// strtod needs a NUL-terminated string, hence the copy. Text such as "inf" or "nan" parses here,
// and check_number refuses it only when finite_only is set.
std::optional<double> parse_float_text(std::string_view s) {
  s = text::strip(s);
  if (s.empty()) return std::nullopt;
  std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // strtod also reads hex floats, which a JSON client never means.
  if (copy.find_first_of("xX") != std::string::npos) return std::nullopt;
  return v;
}

// {"a","b","c"} gives "'a', 'b' or 'c'", and a single choice gives "'a'".
std::string literal_expected(const std::vector<std::string>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += "'" + choices[i] + "'";
  }
  return out;
}

// Returns a new array and leaves loc untouched, so with(["body"], "name") is ["body","name"] and
// the next sibling starts from ["body"] again.
Json with(const Json& loc, const Json& key) {
  Json out = loc;
  out.push_back(key);
  return out;
}

// Bounds are checked in the order gt, ge, lt, le, and only the first failure is reported. Each
// test is written negated, so NaN fails any bound that is set. Example: ge 0 and v -1 adds
// greater_than_equal with ctx {"ge":0} and returns false.
bool check_bounds(const Field& field, double v, const Json& loc, const Json& input, Problems& p) {
  if (field.gt && !(v > *field.gt)) {
    p.add("greater_than", loc, "Input should be greater than " + format_bound(*field.gt), input,
          Json{{"gt", number_json(*field.gt)}});
    return false;
  }
  if (field.ge && !(v >= *field.ge)) {
    p.add("greater_than_equal", loc, "Input should be greater than or equal to " + format_bound(*field.ge),
          input, Json{{"ge", number_json(*field.ge)}});
    return false;
  }
  if (field.lt && !(v < *field.lt)) {
    p.add("less_than", loc, "Input should be less than " + format_bound(*field.lt), input,
          Json{{"lt", number_json(*field.lt)}});
    return false;
  }
  if (field.le && !(v <= *field.le)) {
    p.add("less_than_equal", loc, "Input should be less than or equal to " + format_bound(*field.le),
          input, Json{{"le", number_json(*field.le)}});
    return false;
  }
  return true;
}

void add_pattern_mismatch(Problems& p, const Json& loc, const Json& input, std::string_view pattern) {
  p.add("string_pattern_mismatch", loc, "String should match pattern '" + std::string(pattern) + "'", input,
        Json{{"pattern", pattern}});
}

// A field with one_of accepts only an exact match and skips the length and pattern checks.
// Otherwise the minimum length is checked first, then the maximum, then the pattern, and the first
// failure ends the check. The input is returned unchanged either way.
Json check_string(const Field& field, const Json& value, const Json& loc, Problems& p) {
  if (!value.is_string()) {
    p.add("string_type", loc, "Input should be a valid string", value);
    return value;
  }
  const auto& s = value.get_ref<const std::string&>();
  if (!field.one_of.empty()) {
    for (const auto& choice : field.one_of) {
      if (choice == s) return value;
    }
    const auto expected = literal_expected(field.one_of);
    p.add("literal_error", loc, "Input should be " + expected, value, Json{{"expected", expected}});
    return value;
  }
  const auto n = text::length(s);
  if (field.min_length && n < *field.min_length) {
    p.add("string_too_short", loc, "String should have at least " + plural(*field.min_length, "character"),
          value, Json{{"min_length", *field.min_length}});
    return value;
  }
  if (field.max_length && n > *field.max_length) {
    p.add("string_too_long", loc, "String should have at most " + plural(*field.max_length, "character"),
          value, Json{{"max_length", *field.max_length}});
    return value;
  }
  // regex_search matches anywhere in the string unless the pattern itself is anchored.
  if (field.pattern_regex && !std::regex_search(s, *field.pattern_regex)) {
    add_pattern_mismatch(p, loc, value, field.pattern_text);
    return value;
  }
  return value;
}

// Accepts JSON integers, floats without a fraction (3.0 becomes 3) and strings that parse as
// integers ("+7" becomes 7). Non-finite floats, fractions, booleans and other types are refused.
// Bounds are applied to the coerced value, and on any failure the original input is returned, not
// the coerced one.
Json check_integer(const Field& field, const Json& value, const Json& loc, Problems& p) {
  Json result;
  if (value.is_number_integer()) {
    result = value;
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) {
      p.add("finite_number", loc, "Input should be a finite number", value);
      return value;
    }
    if (std::trunc(d) != d) {
      p.add("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part", value);
      return value;
    }
    result = static_cast<std::int64_t>(d);
  } else if (value.is_string()) {
    auto parsed = parse_int_text(value.get_ref<const std::string&>());
    if (!parsed) {
      p.add("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", value);
      return value;
    }
    result = *parsed;
  } else if (value.is_boolean()) {
    p.add("int_type", loc, "Input should be a valid integer", value);
    return value;
  } else {
    p.add("int_type", loc, "Input should be a valid integer", value);
    return value;
  }
  if (!check_bounds(field, result.get<double>(), loc, value, p)) return value;
  return result;
}

// Numbers and numeric strings become a double. Bounds come before finiteness, so with finite_only
// an "inf" against an le bound reports less_than_equal rather than finite_number.
Json check_number(const Field& field, const Json& value, const Json& loc, Problems& p) {
  double d = 0;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    auto parsed = parse_float_text(value.get_ref<const std::string&>());
    if (!parsed) {
      p.add("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", value);
      return value;
    }
    d = *parsed;
  } else {
    p.add("float_type", loc, "Input should be a valid number", value);
    return value;
  }
  if (!check_bounds(field, d, loc, value, p)) return value;
  if (field.finite_only && !std::isfinite(d)) {
    p.add("finite_number", loc, "Input should be a finite number", value);
    return value;
  }
  return d;
}

// Accepts true and false, the numbers 0 and 1 (integer or float), and any string parse_bool_text
// knows. Other numbers fall through to bool_type, while an unknown string gets bool_parsing
// instead.
Json check_boolean(const Json& value, const Json& loc, Problems& p) {
  if (value.is_boolean()) return value;
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i == 0 || i == 1) return i == 1;
  } else if (value.is_number_float()) {
    const auto d = value.get<double>();
    if (d == 0.0 || d == 1.0) return d == 1.0;
  } else if (value.is_string()) {
    if (auto b = parse_bool_text(value.get_ref<const std::string&>())) return *b;
    p.add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
    return value;
  }
  p.add("bool_type", loc, "Input should be a valid boolean", value);
  return value;
}

}  // namespace

// An absent name throws std::logic_error, which is distinct from the HttpError that bad client
// input produces.
const Json& Fields::operator[](std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) throw std::logic_error("no field " + std::string(name) + " in the schema");
  return *it;
}

namespace {

[[noreturn]] void wrong_type(std::string_view name, std::string_view type) {
  throw std::logic_error("field " + std::string(name) + " is not " + std::string(type));
}

}  // namespace

// Each typed accessor checks the stored JSON type and throws logic_error on a mismatch, never a
// client error.
std::string Fields::text(std::string_view name) const {
  const Json& value = (*this)[name];
  if (!value.is_string()) wrong_type(name, "a text");
  return value.get<std::string>();
}

// The optional accessors return nullopt when is_null reports the value null, before the typed read
// is tried.
std::optional<std::string> Fields::optional_text(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return text(name);
}

// is_number covers integers too, so an Integer field can also be read through this accessor.
double Fields::number(std::string_view name) const {
  const Json& value = (*this)[name];
  if (!value.is_number()) wrong_type(name, "a number");
  return value.get<double>();
}

std::optional<double> Fields::optional_number(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return number(name);
}

// Unsigned values above INT64_MAX are refused before get<int64_t>, because that type cannot hold
// them.
std::int64_t Fields::integer(std::string_view name) const {
  const Json& value = (*this)[name];
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    wrong_type(name, "a 64-bit integer");
  }
  if (!value.is_number_integer()) wrong_type(name, "an integer");
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> Fields::optional_integer(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return integer(name);
}

bool Fields::boolean(std::string_view name) const {
  const Json& value = (*this)[name];
  if (!value.is_boolean()) wrong_type(name, "a boolean");
  return value.get<bool>();
}

std::optional<bool> Fields::optional_boolean(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return boolean(name);
}

namespace {

// Query and path values are whatever bytes the client percent-encoded, so the input echoed
// (and a message quoting it) may not be UTF-8: it is written with each malformed sequence
// as U+FFFD, so the answer stays JSON. Everything else is written as it is.
std::string with_replacements(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) unicode::append_utf8(out, unicode::next_code_point(bytes, &pos));
  return out;
}

void append_text(std::string& out, std::string_view text) {
  // Valid text is written as it is, and only invalid text pays for the rewrite.
  if (text::is_valid_utf8(text)) {
    json_text::append_string(out, text, false);
  } else {
    json_text::append_string(out, with_replacements(text), false);
  }
}

// Only a string input can hold the client's raw bytes, so only strings are repaired. Other values
// are dumped in the answer's form.
void append_value(std::string& out, const Json& value, const json_text::Options& form) {
  if (value.is_string()) {
    append_text(out, value.get_ref<const std::string&>());
  } else {
    json_text::dump_to(out, value, form);
  }
}

}  // namespace

// Appends one error object straight to text_, and count_ decides whether a comma goes first. ctx
// is left out when it is null. Example: add("missing", ["query","limit"], "Field required", null)
// writes {"type":"missing","loc":["query","limit"],"msg":"Field required","input":null}.
void Problems::add(std::string type, const Json& loc, std::string_view msg, const Json& input, const Json& ctx) {
  const json_text::Options form;  // the HTTP answer's form
  std::string& out = text_;
  if (count_++ > 0) out += ',';
  out += "{\"type\":";
  json_text::append_string(out, type, false);
  out += ",\"loc\":";
  json_text::dump_to(out, loc, form);
  out += ",\"msg\":";
  append_text(out, msg);
  out += ",\"input\":";
  append_value(out, input, form);
  if (!ctx.is_null()) {
    out += ",\"ctx\":";
    json_text::dump_to(out, ctx, form);
  }
  out += '}';
}

void Problems::throw_if_any() const {
  if (count_ > 0) throw to_error();
}

// Wraps the comma-joined objects in brackets so the detail is one JSON array.
HttpError Problems::to_error() const {
  std::string detail;
  detail.reserve(text_.size() + 2);
  detail += '[';
  detail += text_;
  detail += ']';
  return HttpError::from_detail_text(422, std::move(detail));
}

// Case-insensitive through lowering, so "YES" and "On" are true and "0" and "off" are false.
// Surrounding spaces are not stripped, so " true" or "" gives nullopt.
std::optional<bool> parse_bool_text(std::string_view s) {
  const auto lower = text::to_lower_ascii(s);
  for (auto t : {"1", "true", "t", "yes", "y", "on"}) {
    if (lower == t) return true;
  }
  for (auto f : {"0", "false", "f", "no", "n", "off"}) {
    if (lower == f) return false;
  }
  return std::nullopt;
}

namespace {

Json check_type(const Field& field, const Json& value, const Json& loc, Problems& problems, bool from_text);

}  // namespace

// A null value on a nullable field skips every check, the refinement included. Comparing the
// problem count before and after tells whether this field failed. The refinement sees only a value
// that passed, and when it refuses, the original input is returned.
Json check_value(const Field& field, const Json& value, const Json& loc, Problems& problems,
                 bool from_text) {
  if (value.is_null() && field.nullable) return value;
  const std::size_t before = problems.size();
  Json checked = check_type(field, value, loc, problems, from_text);
  if (field.refinement && problems.size() == before) {
    if (const auto refused = field.refinement(checked)) {
      problems.add("value_error", loc, "Value error, " + *refused, value, Json{{"error", *refused}});
      return value;
    }
  }
  return checked;
}

// Builds a one-problem 422 in the same form as a field's pattern failure, for callers that match a
// pattern themselves.
HttpError pattern_mismatch(const Json& loc, const Json& input, std::string_view pattern) {
  Problems problems;
  add_pattern_mismatch(problems, loc, input, pattern);
  return problems.to_error();
}

namespace {

// Object fields are only type-checked, and Any passes through. An array's length is checked before
// its items. Each item is checked with a Field made from the items description, and its loc is
// extended by its index, as in ["body","stops",2]. Item problems accumulate in the same Problems,
// so several bad items are all reported.
Json check_type(const Field& field, const Json& value, const Json& loc, Problems& problems, bool from_text) {
  switch (field.type) {
    case FieldType::String: return check_string(field, value, loc, problems);
    case FieldType::Integer: return check_integer(field, value, loc, problems);
    case FieldType::Number: return check_number(field, value, loc, problems);
    case FieldType::Boolean: return check_boolean(value, loc, problems);
    case FieldType::Object:
      if (!value.is_object()) problems.add("dict_type", loc, "Input should be a valid dictionary", value);
      return value;
    case FieldType::Array: {
      if (!value.is_array()) {
        problems.add("list_type", loc, "Input should be a valid list", value);
        return value;
      }
      if (field.max_length && value.size() > *field.max_length) {
        problems.add("too_long", loc,
                     "List should have at most " + plural(*field.max_length, "item") + " after validation, not " +
                         std::to_string(value.size()),
                     value,
                     Json{{"field_type", "List"}, {"max_length", *field.max_length}, {"actual_length", value.size()}});
        return value;
      }
      if (!field.items) return value;
      const Field item_field = Field::make("", *field.items);
      Json out = Json::array();
      for (std::size_t i = 0; i < value.size(); ++i) {
        out.push_back(check_value(item_field, value[i], with(loc, i), problems, from_text));
      }
      return out;
    }
    case FieldType::Any: return value;
  }
  return value;
}

}  // namespace

// Never throws by itself; it only adds to problems, so a caller can check a nested object under
// its own loc prefix and throw once. Absent optional fields take their default but stay out of
// given. A missing required field records the whole document as its input. Keys that the schema
// does not list are ignored.
Fields validate_object(const Json& document, const Schema& schema, const Json& loc_prefix, Problems& problems) {
  Json out = Json::object();
  std::set<std::string, std::less<>> given;
  for (const auto& field : schema) {
    auto it = document.find(field.name);
    if (it == document.end()) {
      if (field.required) {
        problems.add("missing", with(loc_prefix, field.name), "Field required", document);
      } else {
        out[field.name] = field.default_value;
      }
      continue;
    }
    given.insert(field.name);
    out[field.name] = check_value(field, *it, with(loc_prefix, field.name), problems, false);
  }
  return Fields(std::move(out), std::move(given));
}

namespace {

// A body that is not a JSON object throws at once, since no field could be read from it.
Fields validate_document(const Json& document, const Schema& schema) {
  Problems problems;
  if (!document.is_object()) {
    problems.add("model_attributes_type", Json::array({"body"}),
                 "Input should be a valid dictionary or object to extract fields from", document);
    problems.throw_if_any();
  }
  auto out = validate_object(document, schema, Json::array({"body"}), problems);
  problems.throw_if_any();
  return out;
}

// The body's JSON document; none for an empty body.
std::optional<Json> parse_body(const Request& request) {
  // A body of only whitespace counts as no body. A parse error becomes a json_invalid problem at
  // ["body",0]; throw_if_any always throws there, so the rethrow after it is not reached.
  if (text::strip(request.body).empty()) return std::nullopt;
  try {
    return json_read::parse(request.body);
  } catch (const json_read::ParseError& e) {
    Problems problems;
    problems.add("json_invalid", Json::array({"body", 0}), "JSON decode error", Json::object(),
                 Json{{"error", e.what()}});
    problems.throw_if_any();
    throw;
  }
}

}  // namespace

// An empty body is reported as a missing body. A literal JSON null still reaches validate_document
// and fails there as not an object.
Fields validate_body(const Request& request, const Schema& schema) {
  const auto document = parse_body(request);
  if (!document) {
    Problems problems;
    problems.add("missing", Json::array({"body"}), "Field required", nullptr);
    problems.throw_if_any();
  }
  return validate_document(*document, schema);
}

// Unlike validate_body, both an empty body and a JSON null mean no body here and give nullopt.
std::optional<Fields> optional_body(const Request& request, const Schema& schema) {
  const auto document = parse_body(request);
  if (!document || document->is_null()) return std::nullopt;
  return validate_document(*document, schema);
}

// Query values are text, so each is wrapped as a JSON string and checked with from_text true.
// Integer, number and boolean fields are then coerced from that text.
Fields validate_query(const Request& request, const Schema& schema) {
  Problems problems;
  Json out = Json::object();
  std::set<std::string, std::less<>> given;
  for (const auto& field : schema) {
    const auto loc = Json::array({"query", field.name});
    auto raw = request.query_value(field.name);
    if (!raw) {
      if (field.required) {
        problems.add("missing", loc, "Field required", nullptr);
      } else {
        out[field.name] = field.default_value;
      }
      continue;
    }
    given.insert(field.name);
    out[field.name] = check_value(field, Json(std::string(*raw)), loc, problems, true);
  }
  problems.throw_if_any();
  return Fields(std::move(out), std::move(given));
}

namespace {

// Only the media type before any ';' parameter is compared, ignoring case and surrounding spaces,
// so "Application/X-WWW-Form-Urlencoded; charset=utf-8" matches.
bool is_form_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const std::string_view type = text::strip(content_type->substr(0, content_type->find(';')));
  return text::iequals_ascii(type, "application/x-www-form-urlencoded");
}

}  // namespace

// Works in two stages. A wrong content type, or a form that url::parse_form rejects under limits,
// throws at once with one problem. Only a well-formed form is then checked field by field. A
// repeated name uses its first occurrence, since find_if stops there.
Fields validate_form(const Request& request, const Schema& schema, const url::FormLimits& limits) {
  Problems problems;
  const Json body_loc = Json::array({"body"});
  url::Params params;
  if (!is_form_content_type(request.header("Content-Type"))) {
    problems.add("value_error", body_loc, "Expected an application/x-www-form-urlencoded body", nullptr);
  } else {
    try {
      params = url::parse_form(request.body, limits);
    } catch (const url::FormError& error) {
      problems.add("value_error", body_loc, std::string("Invalid form body: ") + error.what(), nullptr);
    }
  }
  problems.throw_if_any();

  Json out = Json::object();
  std::set<std::string, std::less<>> given;
  for (const auto& field : schema) {
    const auto loc = Json::array({"body", field.name});
    const auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == field.name; });
    if (it == params.end()) {
      if (field.required) {
        problems.add("missing", loc, "Field required", nullptr);
      } else {
        out[field.name] = field.default_value;
      }
      continue;
    }
    given.insert(field.name);
    out[field.name] = check_value(field, Json(it->second), loc, problems, true);
  }
  problems.throw_if_any();
  return Fields(std::move(out), std::move(given));
}

// Path fields have no defaults. Any schema field the router did not capture is reported missing,
// whether or not it is marked required.
Fields validate_path(const Request& request, const Schema& schema) {
  Problems problems;
  Json out = Json::object();
  std::set<std::string, std::less<>> given;
  for (const auto& field : schema) {
    const auto loc = Json::array({"path", field.name});
    const auto it = request.path_params.find(field.name);
    if (it == request.path_params.end()) {
      problems.add("missing", loc, "Field required", nullptr);
      continue;
    }
    given.insert(field.name);
    out[field.name] = check_value(field, Json(it->second), loc, problems, true);
  }
  problems.throw_if_any();
  return Fields(std::move(out), std::move(given));
}

}  // namespace korvane::http
