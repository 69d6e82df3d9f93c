/*
 * Reads a `ride_snapshot` straight from its text by driving a json_read::Events handler, Reader,
 * that writes each known member into RideSnapshotData as the parser reports it. Reader tracks four
 * things: the depth (0 outside, 1 inside the message object), a counter of nesting inside values
 * of members it does not know, the member named by the last key, and a bit set of the known
 * members seen. Any event it cannot map exactly is declined, which stops the read.
 * read_ride_snapshot then answers false, and the caller parses the text the general way.
 * Acceptance needs a complete read, a closed root object and every required member.
 */
#include "live/snapshot_reader.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace korvane::live {
namespace {

// The enumerators double as bit positions in seen_ through bit(). There are 21 of them, so a
// 32-bit mask holds them all. Other stands for any key not in kMembers, and key() never sets a bit
// for it.
enum class Member : std::uint8_t {
  Type, RouteId, Seq, ClientTs, DistanceM, Lat, Lng, Bearing, ElevationM, VMps, Power, PowerSmoothed, Cadence,
  HeartRate, GradePct, State, DistanceDeltaM, ElevationGainDeltaM, DistanceRiddenM, ElevationGainM, Other
};

struct MemberName {
  std::string_view name;
  Member member;
};

// In the order clients write them, so that the scan usually stops early.
constexpr std::array<MemberName, 20> kMembers{{
    {"type", Member::Type}, {"route_id", Member::RouteId}, {"seq", Member::Seq}, {"client_ts", Member::ClientTs},
    {"distance_m", Member::DistanceM}, {"lat", Member::Lat}, {"lng", Member::Lng}, {"bearing", Member::Bearing},
    {"elevation_m", Member::ElevationM}, {"v_mps", Member::VMps}, {"power", Member::Power},
    {"power_smoothed", Member::PowerSmoothed}, {"cadence", Member::Cadence}, {"hr", Member::HeartRate},
    {"grade_pct", Member::GradePct}, {"state", Member::State}, {"distance_delta_m", Member::DistanceDeltaM},
    {"elevation_gain_delta_m", Member::ElevationGainDeltaM}, {"distance_ridden_m", Member::DistanceRiddenM},
    {"elevation_gain_m", Member::ElevationGainM},
}};

constexpr std::uint32_t bit(Member m) { return std::uint32_t{1} << static_cast<unsigned>(m); }

// These are the members a snapshot must carry. seq, client_ts, elevation_m, cadence, hr, the two
// deltas and the two ridden totals may be absent, which is why the constructor gives exactly those
// their defaults.
constexpr std::uint32_t kRequired = bit(Member::Type) | bit(Member::RouteId) | bit(Member::DistanceM) |
                                    bit(Member::Lat) | bit(Member::Lng) | bit(Member::Bearing) | bit(Member::VMps) |
                                    bit(Member::Power) | bit(Member::PowerSmoothed) | bit(Member::GradePct) |
                                    bit(Member::State);

// Linear scan over the 20 entries; any name not listed, including one differing only in case, maps
// to Other.
Member member_named(std::string_view name) {
  for (const auto& entry : kMembers) {
    if (entry.name == name) return entry.member;
  }
  return Member::Other;
}

// The byte size is checked first as a cheap accept, so text::length is called only when the byte
// count exceeds max_length.
bool within(std::string_view value, std::size_t max_length) {
  return value.size() <= max_length || text::length(value) <= max_length;
}

// Each event answers "go on" (true) or "decline" (false).
class Reader final : public json_read::Events {
 public:
  // Resets only the members a message may omit, because the caller reuses one buffer and would
  // otherwise keep values from the previous snapshot. The required members are overwritten on
  // every accepted read.
  explicit Reader(RideSnapshotData& out) : out_(out) {
    out_.seq = 0;
    out_.client_ts = 0;
    out_.elevation_m = 0.0;
    out_.cadence.reset();
    out_.heart_rate.reset();
    out_.distance_delta_m = 0.0;
    out_.elevation_gain_delta_m = 0.0;
    out_.distance_ridden_m.reset();
    out_.elevation_gain_m.reset();
  }

  // closed_ alone is not enough: an object missing, say, "bearing" closes normally but leaves that
  // bit of kRequired unset.
  bool complete() const { return closed_ && (seen_ & kRequired) == kRequired; }

  // Inside a skipped value, keys belong to nested objects and are ignored. A known key given a
  // second time declines the whole message rather than choosing between the two values.
  bool key(std::string_view name) override {
    if (skipping_ > 0) return true;
    current_ = member_named(name);
    if (current_ == Member::Other) return true;
    if ((seen_ & bit(current_)) != 0) return false;  // which value counts is the general way's business
    seen_ |= bit(current_);
    return true;
  }

  bool start_object() override {
    // An object is taken only as the root (depth 0 to 1) or as the value of an unknown member,
    // which starts skipping. An object as the value of a known member, or any deeper, is declined.
    if (skipping_ > 0 || (depth_ == 1 && current_ == Member::Other)) return skip_in();
    if (depth_ != 0) return false;
    depth_ = 1;
    return true;
  }
  // While skipping, this closes a nested object; otherwise it is the root closing, which is what
  // complete() needs.
  bool end_object() override {
    if (skipping_ > 0) return skip_out();
    depth_ = 0;
    closed_ = true;
    return true;
  }
  bool start_array() override {
    if (skipping_ > 0 || (depth_ == 1 && current_ == Member::Other)) return skip_in();
    return false;
  }
  // Arrays are only ever entered through skip_in, so an array end outside skipping is declined by
  // skip_out.
  bool end_array() override { return skip_out(); }

  // Null is accepted only for the four optional fields and clears them; e.g. "power": null
  // declines here, and the general parser decides.
  bool null() override {
    if (!at_member()) return ignored();
    switch (current_) {
      case Member::Cadence: out_.cadence.reset(); return true;
      case Member::HeartRate: out_.heart_rate.reset(); return true;
      case Member::DistanceRiddenM: out_.distance_ridden_m.reset(); return true;
      case Member::ElevationGainM: out_.elevation_gain_m.reset(); return true;
      default: return false;
    }
  }
  // No known member takes a boolean: one is passed over inside unknown values and declined at a
  // known member or as the root.
  bool boolean(bool) override { return !at_member() && ignored(); }

  // A `type` other than exactly "ride_snapshot" declines, usually at the first member since
  // clients write it first. route_id and state are assigned into the reused strings only after
  // their length check.
  bool text(std::string_view value) override {
    if (!at_member()) return ignored();
    switch (current_) {
      case Member::Type: return value == "ride_snapshot";
      case Member::RouteId:
        if (!within(value, kMaxRouteIdLength)) return false;
        out_.route_id.assign(value);
        return true;
      case Member::State:
        if (!within(value, kMaxStateLength)) return false;
        out_.state.assign(value);
        return true;
      default: return false;
    }
  }

  // seq and client_ts take an int64 as given. Any other member gets the integer through number()
  // as a double, so "power": 250 and 250.0 are stored alike.
  bool integer(std::int64_t value) override {
    if (at_member() && (current_ == Member::Seq || current_ == Member::ClientTs)) {
      (current_ == Member::Seq ? out_.seq : out_.client_ts) = value;
      return true;
    }
    return number(static_cast<double>(value));
  }
  // seq and client_ts are int64 fields, so an unsigned value for them is declined instead of
  // narrowed.
  bool unsigned_integer(std::uint64_t value) override {
    if (at_member() && (current_ == Member::Seq || current_ == Member::ClientTs)) return false;  // out of range
    return number(static_cast<double>(value));
  }

  bool number(double value) override {
    if (!at_member()) return ignored();
    switch (current_) {
      case Member::Seq:
      case Member::ClientTs: {
        // A double is taken for these only when finite, whole and below 9.2e18 in magnitude, which
        // keeps the int64 cast defined. E.g. 12.0 gives 12, while 12.5 or 1e19 declines.
        if (!(std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.2e18)) return false;
        (current_ == Member::Seq ? out_.seq : out_.client_ts) = static_cast<std::int64_t>(value);
        return true;
      }
      case Member::DistanceM: out_.distance_m = value; return true;
      case Member::Lat: out_.lat = value; return true;
      case Member::Lng: out_.lng = value; return true;
      case Member::Bearing: out_.bearing = value; return true;
      case Member::ElevationM: out_.elevation_m = value; return true;
      case Member::VMps: out_.v_mps = value; return true;
      case Member::Power: out_.power = value; return true;
      case Member::PowerSmoothed: out_.power_smoothed = value; return true;
      case Member::Cadence: out_.cadence = value; return true;
      case Member::HeartRate: out_.heart_rate = value; return true;
      case Member::GradePct: out_.grade_pct = value; return true;
      case Member::DistanceDeltaM: out_.distance_delta_m = value; return true;
      case Member::ElevationGainDeltaM: out_.elevation_gain_delta_m = value; return true;
      case Member::DistanceRiddenM:
      case Member::ElevationGainM: {
        // The ridden totals must be finite and non-negative; the other numeric members are stored
        // as given.
        if (!std::isfinite(value) || value < 0.0) return false;
        (current_ == Member::DistanceRiddenM ? out_.distance_ridden_m : out_.elevation_gain_m) = value;
        return true;
      }
      default: return false;
    }
  }

 private:
  // A value of a member of the message itself (not the root, not inside a skipped value).
  bool at_member() const { return depth_ == 1 && skipping_ == 0 && current_ != Member::Other; }
  // Whether a scalar that is not at_member() is simply passed over: it is the value of a
  // member this message does not define, or lies inside one (a scalar root is declined).
  bool ignored() const { return skipping_ > 0 || depth_ == 1; }
  bool skip_in() {
    ++skipping_;
    return true;
  }
  bool skip_out() {
    if (skipping_ == 0) return false;
    --skipping_;
    return true;
  }

  RideSnapshotData& out_;
  // The member named by the last key, still set while its value is reported.
  Member current_ = Member::Other;
  // Bits of the known members seen so far, checked by key() for duplicates and by complete().
  std::uint32_t seen_ = 0;
  int depth_ = 0;     // 1 inside the message object
  int skipping_ = 0;  // nesting inside a value of an undefined member
  bool closed_ = false;
};

}  // namespace

// Both conditions are needed. The Complete outcome covers the parser's side of the text, and
// reader.complete() that it was a closed object with every required member. A ParseError becomes
// false, so malformed text also goes the general way.
bool read_ride_snapshot(std::string_view text, RideSnapshotData& out) {
  Reader reader(out);
  try {
    return json_read::read(text, reader) == json_read::ReadOutcome::Complete && reader.complete();
  } catch (const json_read::ParseError&) {
    return false;
  }
}

}  // namespace korvane::live
