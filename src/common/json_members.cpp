/*
 * Implements the member readers on top of one lookup: find() applies the Absent rule, and each
 * typed reader then refuses a member of another type.
 */
#include "common/json_members.hpp"

#include <cmath>
#include <limits>

namespace korvane::json_member {

const Json* find(const Json& object, std::string_view name, Absent rule) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end()) return nullptr;
  // Under Missing a null member is returned as a value, so value_or_null() yields null for both a
  // null and a missing member.
  if (rule != Absent::Missing && it->is_null()) return nullptr;
  if (rule == Absent::Blank && it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

Json value_or_null(const Json& object, std::string_view name) {
  const Json* value = find(object, name, Absent::Missing);
  return value != nullptr ? *value : Json();
}

std::optional<std::string> text(const Json& object, std::string_view name, Absent rule) {
  const Json* value = find(object, name, rule);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> as_text(const Json& object, std::string_view name, Absent rule) {
  const Json* value = find(object, name, rule);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Numbers and booleans are rendered through json_text::http; arrays and objects give none.
  if (value->is_number() || value->is_boolean()) return json_text::http(*value);
  return std::nullopt;
}

std::optional<double> number(const Json& object, std::string_view name, Absent rule) {
  const Json* value = find(object, name, rule);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::int64_t> integer(const Json& object, std::string_view name, Absent rule) {
  const Json* value = find(object, name, rule);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_float()) {
    // Fractions are cut toward zero, so 3.7 becomes 3 and -3.7 becomes -3. The 9.2e18 bound stays
    // inside the int64 range of about ±9.22e18, so the cast is always defined.
    const double number = std::trunc(value->get<double>());
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  // An unsigned value above the int64 maximum, such as 2^63, gives none rather than wrapping.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

}  // namespace korvane::json_member
