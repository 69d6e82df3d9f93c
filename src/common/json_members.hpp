// Reading members of JSON objects that come from outside (Strava's documents, client
// messages, stored details). Every read names its rule for an absent member:
//   Absent::Missing        only a missing member is absent; null is a value of its own
//   Absent::MissingOrNull  a null member is absent too
//   Absent::Blank          null and the empty text are absent too (Strava leaves unset
//                          members empty)
// A document that is not an object has no members. The typed readers give none for an
// absent member and for a member of another type.
#pragma once

#include "common/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::json_member {

enum class Absent { Missing, MissingOrNull, Blank };

// The member, or null when it is absent under `rule`.
const Json* find(const Json& object, std::string_view name, Absent rule);
// A copy of the member; JSON null when it is missing.
Json value_or_null(const Json& object, std::string_view name);

// A text member.
std::optional<std::string> text(const Json& object, std::string_view name, Absent rule);
// A text member as it is, a number or a boolean in its JSON form (Strava ids may come as
// either; an integer keeps every digit).
std::optional<std::string> as_text(const Json& object, std::string_view name, Absent rule);
std::optional<double> number(const Json& object, std::string_view name, Absent rule);
// An integer within 64 bits; a finite fractional number is truncated toward zero (within
// +-9.2e18).
std::optional<std::int64_t> integer(const Json& object, std::string_view name, Absent rule);

}  // namespace korvane::json_member
