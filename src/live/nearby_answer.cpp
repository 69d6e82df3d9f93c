#include "live/nearby_answer.hpp"

#include "common/json_text.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

namespace korvane::live {
namespace {

constexpr std::string_view kHead = R"({"type":"nearby_riders","riders":[)";

}  // namespace

const std::string& nearby_rider_text(const RiderPresence& p) {
  auto& entry = p.nearby_entry;
  const double numbers[] = {p.lat, p.lng, p.bearing, p.v_mps, p.power_smoothed, p.distance_m, p.grade_pct};
  static_assert(sizeof numbers == sizeof entry.numbers);
  // Numbers are compared bit for bit: -0.0 and 0.0 are written differently, and a NaN
  // stays equal to itself.
  if (entry.made && entry.identity_revision == p.identity_revision && entry.state == p.state &&
      std::memcmp(numbers, entry.numbers, sizeof numbers) == 0) {
    return entry.text;
  }

  entry.made = false;
  std::string& out = entry.text;
  out.clear();
  const auto text_member = [&out](std::string_view key, const std::string& value) {
    out += key;
    json_text::append_string(out, value, false);
  };
  const auto number_member = [&out](std::string_view key, double value) {
    out += key;
    if (std::isfinite(value)) {
      json_text::append_double(out, value);
    } else if (std::isnan(value)) {
      out += "NaN";
    } else {
      out += value > 0 ? "Infinity" : "-Infinity";
    }
  };
  text_member(R"({"id":)", p.ride_id);
  text_member(R"(,"rider_id":)", p.rider_id);
  text_member(R"(,"ride_id":)", p.ride_id);
  text_member(R"(,"name":)", p.name);
  text_member(R"(,"route_id":)", p.route_id);
  number_member(R"(,"lat":)", p.lat);
  number_member(R"(,"lng":)", p.lng);
  number_member(R"(,"bearing":)", p.bearing);
  number_member(R"(,"speed_mps":)", p.v_mps);
  number_member(R"(,"power":)", p.power_smoothed);
  number_member(R"(,"distance_m":)", p.distance_m);
  number_member(R"(,"grade_pct":)", p.grade_pct);
  text_member(R"(,"state":)", p.state);
  out += '}';
  std::memcpy(entry.numbers, numbers, sizeof numbers);
  entry.state = p.state;
  entry.identity_revision = p.identity_revision;
  entry.made = true;
  return entry.text;
}

std::string NearbyAnswer::start() const {
  // A crowded answer runs to tens of kilobytes: it is sized after the previous answer, so
  // it rarely grows, and handed to the connection's queue without a copy.
  std::string message;
  message.reserve(size_hint_ + size_hint_ / 4);
  message.assign(kHead);
  return message;
}

void NearbyAnswer::add(std::string& message, const RiderPresence& other) {
  if (message.size() > kHead.size()) message += ',';
  message += nearby_rider_text(other);
}

std::string NearbyAnswer::finish(std::string message) {
  message += "]}";
  size_hint_ = message.size();
  return message;
}

}  // namespace korvane::live
