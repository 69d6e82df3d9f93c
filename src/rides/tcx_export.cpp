#include "rides/tcx_export.hpp"

#include "common/rounding.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <limits>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace korvane {

namespace {

constexpr std::string_view kDeclaration = "<?xml version='1.0' encoding='utf-8'?>";
constexpr std::string_view kTcdNamespace = "http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2";
constexpr std::string_view kAeNamespace = "http://www.garmin.com/xmlschemas/ActivityExtension/v2";
constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view kSchemaLocation =
    "http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2 "
    "http://www.garmin.com/xmlschemas/TrainingCenterDatabasev2.xsd";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::optional<double> finite(std::optional<double> value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// `value` with `decimals` digits after the point, correctly rounded from the double (ties
// to even, as printf does). 400 characters hold every finite double at up to 7 decimals.
void append_fixed(std::string& out, double value, int decimals) {
  std::array<char, 400> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::fixed, decimals);
  out.append(buffer.data(), written.ptr);
}

// The nearest integer (ties to even) as decimal text, exact for every finite double; the
// value is never converted to an integer type, so no magnitude is out of range. Adding 0.0
// turns a rounded -0 into 0.
void append_rounded(std::string& out, double value) {
  append_fixed(out, rounding::half_even(value) + 0.0, 0);
}

bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

// XML character data or, with `attribute`, a double-quoted attribute value (where line
// breaks and tabs are written as references so that they survive normalisation).
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t code = 0;
    const std::size_t n = text::sequence_length(text, i, &code);
    if (n == 0 || !xml_char(code)) {
      out += kReplacement;
      i += n == 0 ? 1 : n;
      continue;
    }
    const char* reference = nullptr;
    switch (code) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = attribute ? "&quot;" : nullptr; break;
      case '\n': reference = attribute ? "&#10;" : nullptr; break;
      case '\r': reference = attribute ? "&#13;" : nullptr; break;
      case '\t': reference = attribute ? "&#09;" : nullptr; break;
      default: break;
    }
    if (reference != nullptr) {
      out += reference;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

// Writes elements one per line, indented by two blanks per open ancestor. Every element
// starts with a line break, so the root follows the declaration on the next line and the
// document ends with the root's end tag.
class XmlWriter {
 public:
  explicit XmlWriter(std::string& out) : out_(out) {}

  // The start tag of an element with children; `attributes` are already formatted.
  void open(std::string_view name, std::string_view attributes = {}) {
    start_line();
    out_ += '<';
    out_ += name;
    out_ += attributes;
    out_ += '>';
    ++depth_;
  }

  void close(std::string_view name) {
    --depth_;
    start_line();
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  // Elements holding only text: a text (escaped), a fixed-decimal number, an integer.
  void text(std::string_view name, std::string_view value) {
    begin_leaf(name);
    append_escaped(out_, value, false);
    end_leaf(name);
  }
  void fixed(std::string_view name, double value, int decimals) {
    begin_leaf(name);
    append_fixed(out_, value, decimals);
    end_leaf(name);
  }
  void rounded(std::string_view name, double value) {
    begin_leaf(name);
    append_rounded(out_, value);
    end_leaf(name);
  }

  void empty(std::string_view name) {
    start_line();
    out_ += '<';
    out_ += name;
    out_ += " />";
  }

 private:
  void start_line() {
    if (!out_.empty()) out_ += '\n';
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }
  void begin_leaf(std::string_view name) {
    start_line();
    out_ += '<';
    out_ += name;
    out_ += '>';
  }
  void end_leaf(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  std::string& out_;
  int depth_ = 0;
};

std::string attribute(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
  return out;
}

bool has_extensions(const RideSample& s) {
  const auto power = finite(s.power_smoothed);
  return power && *power > 0.0;
}

// A plain mean over the values present, or none. The sum of finite values can still
// overflow (values near the largest double); the mean of the scaled values cannot, so then
// a further pass adds those.
class Mean {
 public:
  void add(std::optional<double> value) {
    if (const auto v = finite(value)) {
      sum_ += *v;
      ++count_;
    }
  }
  bool needs_scaled_pass() const { return count_ > 0 && !std::isfinite(sum_); }
  void add_scaled(std::optional<double> value) {
    if (const auto v = finite(value)) scaled_ += *v / static_cast<double>(count_);
  }
  std::optional<double> value() const {
    if (count_ == 0) return std::nullopt;
    return needs_scaled_pass() ? scaled_ : sum_ / static_cast<double>(count_);
  }

 private:
  double sum_ = 0.0;
  double scaled_ = 0.0;
  std::size_t count_ = 0;
};

bool has_extensions(const RideSample& s);

// What the lap and the root need before the first track point, from one pass (two when a
// mean overflowed).
struct LapTotals {
  std::size_t count = 0;
  std::string first_wall_ts;
  double first_distance_m = 0.0;
  double last_distance_m = 0.0;
  std::int64_t last_t_ms = 0;
  double ridden_m = 0.0;
  bool uses_extensions = false;
  Mean heart_rate;
  Mean cadence;

  explicit LapTotals(const SampleSource& samples) {
    samples([this](const RideSample& s) {
      if (count++ == 0) {
        first_wall_ts = s.wall_ts;
        first_distance_m = finite_or_zero(s.distance_m);
      }
      last_distance_m = finite_or_zero(s.distance_m);
      last_t_ms = s.t_ms;
      ridden_m += std::max(0.0, finite_or_zero(s.distance_delta_m));
      uses_extensions = uses_extensions || has_extensions(s);
      heart_rate.add(s.hr);
      cadence.add(s.cadence);
    });
    if (heart_rate.needs_scaled_pass() || cadence.needs_scaled_pass()) {
      samples([this](const RideSample& s) {
        heart_rate.add_scaled(s.hr);
        cadence.add_scaled(s.cadence);
      });
    }
  }

  std::string start_ts(const TcxRide& ride, UtcTime now) const {
    const auto whole_seconds = [](UtcTime t) {
      return iso_time::format(std::chrono::floor<std::chrono::seconds>(t), false) + "Z";
    };
    if (ride.started_at) return whole_seconds(*ride.started_at);
    if (count > 0) return tcx::normalise_ts(first_wall_ts);
    return whole_seconds(now);
  }
  double total_time_s(const TcxRide& ride) const {
    const double duration = finite_or_zero(ride.duration_s);
    if (duration != 0.0) return duration;
    if (count == 0) return 0.0;
    return static_cast<double>(last_t_ms) / 1000.0;
  }
  double distance_m(const TcxRide& ride) const {
    if (std::isfinite(ridden_m) && ridden_m > 0.0) return ridden_m;
    const double recorded = finite_or_zero(ride.distance_m);
    if (recorded != 0.0) return recorded;
    if (count == 0) return 0.0;
    return std::max(0.0, finite_or_zero(last_distance_m - first_distance_m));
  }
};

void write_trackpoint(XmlWriter& xml, const RideSample& s, double distance_base) {
  xml.open("Trackpoint");
  xml.text("Time", tcx::normalise_ts(s.wall_ts));
  if (std::isfinite(s.lat) && std::isfinite(s.lng) && (s.lat != 0.0 || s.lng != 0.0)) {
    xml.open("Position");
    xml.fixed("LatitudeDegrees", s.lat, 7);
    xml.fixed("LongitudeDegrees", s.lng, 7);
    xml.close("Position");
  }
  if (std::isfinite(s.elevation_m) && s.elevation_m != 0.0) xml.fixed("AltitudeMeters", s.elevation_m, 1);
  // The difference of two finite values can still overflow.
  xml.fixed("DistanceMeters", std::max(0.0, finite_or_zero(finite_or_zero(s.distance_m) - distance_base)), 1);
  if (const auto hr = finite(s.hr)) {
    xml.open("HeartRateBpm");
    xml.rounded("Value", *hr);
    xml.close("HeartRateBpm");
  }
  if (const auto cadence = finite(s.cadence)) xml.rounded("Cadence", *cadence);
  if (has_extensions(s)) {
    xml.open("Extensions");
    xml.open("AE:TPX");
    xml.rounded("AE:Watts", *s.power_smoothed);
    if (std::isfinite(s.speed_mps)) xml.fixed("AE:Speed", s.speed_mps, 3);
    xml.close("AE:TPX");
    xml.close("Extensions");
  }
  xml.close("Trackpoint");
}

}  // namespace

namespace tcx {

std::string normalise_ts(std::string_view ts) {
  if (!ts.empty() && ts.back() == 'Z') return std::string(ts);
  std::string_view kept = ts;
  // "After the tenth character" counts characters, not bytes.
  const auto plus = kept.rfind('+');
  if (plus != std::string_view::npos && text::length(kept.substr(0, plus)) >= 10) kept = kept.substr(0, plus);
  // Right strip with the white space set of text::strip.
  if (const std::string_view stripped = text::strip(kept); stripped.empty()) {
    kept = {};
  } else {
    kept = kept.substr(0, static_cast<std::size_t>(stripped.data() - kept.data()) + stripped.size());
  }
  std::string out(kept);
  out += 'Z';
  return out;
}

std::string ride_start_ts(const TcxRide& ride, std::span<const RideSample> samples, UtcTime now) {
  return LapTotals(samples_of(samples)).start_ts(ride, now);
}

double ride_total_time_s(const TcxRide& ride, std::span<const RideSample> samples) {
  return LapTotals(samples_of(samples)).total_time_s(ride);
}

double ride_distance_m(const TcxRide& ride, std::span<const RideSample> samples) {
  return LapTotals(samples_of(samples)).distance_m(ride);
}

}  // namespace tcx

std::string build_tcx(const TcxRide& ride, std::span<const RideSample> samples) {
  return build_tcx(ride, samples, iso_time::now());
}

std::string build_tcx(const TcxRide& ride, std::span<const RideSample> samples, UtcTime now) {
  return build_tcx(ride, samples_of(samples), now, std::numeric_limits<std::size_t>::max());
}

std::string build_tcx(const TcxRide& ride, const SampleSource& samples, UtcTime now, std::size_t max_bytes,
                      std::size_t* sample_count) {
  const LapTotals lap(samples);
  if (sample_count != nullptr) *sample_count = lap.count;
  const std::string start = lap.start_ts(ride, now);

  std::string root_attributes = attribute("xmlns", kTcdNamespace);
  if (lap.uses_extensions) root_attributes += attribute("xmlns:AE", kAeNamespace);
  root_attributes += attribute("xmlns:xsi", kXsiNamespace);
  root_attributes += attribute("xsi:schemaLocation", kSchemaLocation);

  std::string out;
  // About 450 bytes per track point with every element present.
  out.reserve(std::min<std::size_t>(max_bytes, 1024 + 450 * lap.count));
  out += kDeclaration;
  XmlWriter xml(out);
  xml.open("TrainingCenterDatabase", root_attributes);
  xml.open("Activities");
  xml.open("Activity", attribute("Sport", "Biking"));
  xml.text("Id", start);
  xml.open("Lap", attribute("StartTime", start));
  xml.fixed("TotalTimeSeconds", lap.total_time_s(ride), 1);
  xml.fixed("DistanceMeters", lap.distance_m(ride), 1);
  xml.text("Calories", "0");
  if (const auto hr = lap.heart_rate.value()) {
    xml.open("AverageHeartRateBpm");
    xml.rounded("Value", *hr);
    xml.close("AverageHeartRateBpm");
  }
  xml.text("Intensity", "Active");
  if (const auto cadence = lap.cadence.value()) xml.rounded("Cadence", *cadence);
  xml.text("TriggerMethod", "Manual");
  if (lap.count == 0) {
    xml.empty("Track");
  } else {
    xml.open("Track");
    std::size_t written = 0;
    samples([&](const RideSample& s) {
      // The log does not change while it is read (its ride has ended), but the count of
      // the first pass is what the lap says: a second pass never writes more.
      if (written++ >= lap.count) return;
      write_trackpoint(xml, s, lap.first_distance_m);
      if (out.size() > max_bytes) {
        throw TcxTooLargeError("the ride's TCX document is larger than " + std::to_string(max_bytes) + " bytes");
      }
    });
    xml.close("Track");
  }
  xml.close("Lap");
  xml.open("Creator", attribute("xsi:type", "Device_t"));
  xml.text("Name", "Korvane");
  xml.text("UnitId", "0");
  xml.text("ProductID", "0");
  xml.close("Creator");
  xml.close("Activity");
  xml.close("Activities");
  xml.close("TrainingCenterDatabase");
  return out;
}

}  // namespace korvane
