/*
 * Parses a GPX document held in memory into a ParsedGpxRoute. parse_gpx_route checks the size,
 * then a GpxReader feeds the bytes to Expat in chunks, and its static callbacks pass each event
 * through guard into start_element, end_element and the text handler. A stack of Node tags records
 * what every open element is, so only the metadata, the first track's and first route's names, and
 * points with valid coordinates are kept. Track points win over route points, and the chosen list
 * needs two points and at least one elevation. Entity declarations, skipped entities and DTDs with
 * external ids stop the parse as not XML.
 */
#include "routes/gpx_import.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace korvane {

// Puts the limit into the message, e.g. max_points 5000 gives "GPX route exceeds the maximum of
// 5000 points".
std::string gpx_message::too_many_points(std::size_t max_points) {
  return "GPX route exceeds the maximum of " + std::to_string(max_points) + " points";
}

// After trimming, accepts only an optional sign, digits with an optional fraction, and an optional
// exponent: " -12.5e2 " gives -1250, ".5" and "5." pass, while "." or "1e" give nullopt.
std::optional<double> parse_gpx_number(std::string_view text) {
  text = text::strip(text);
  // The syntax is checked here rather than left to the converter, so that hexadecimal
  // forms, "inf" and "nan" never count as numbers.
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Advances the shared cursor `i` over a run of digits and returns how many it consumed.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so that one digit on either side is enough.
  std::size_t mantissa_digits = digits();
  if (i < n && text[i] == '.') {
    ++i;
    mantissa_digits += digits();
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Any trailing character, as in "12m", rejects the whole text.
  if (i != n) return std::nullopt;

  // from_chars does not accept a leading '+', so it is stepped over; the text is not empty here
  // because at least one mantissa digit was seen.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const char* end = text.data() + n;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod gives ±HUGE_VAL (not finite: absent) or the nearest
    // subnormal or zero, which is the value the text stands for.
    const std::string copy(begin, end);
    // strtod needs a terminated string, which the copy provides.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  // E.g. "1e400" becomes HUGE_VAL and is absent, while "1e-400" becomes zero and is kept.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

namespace {

// With XML_ParserCreateNS, a namespaced name arrives as "uri}local", split at this character.
constexpr char kNamespaceSeparator = '}';
// Bytes handed to each XML_Parse call; keeps every length well inside an int.
constexpr int kChunkBytes = 256 * 1024;

std::string_view local_name(const XML_Char* name) {
  // The last separator is used, e.g. "ns}trkpt" gives "trkpt"; a name without one is returned
  // whole.
  const char* separator = std::strrchr(name, kNamespaceSeparator);
  return separator != nullptr ? std::string_view(separator + 1) : std::string_view(name);
}

// The value of the plain (unprefixed) attribute `name`, if present.
const XML_Char* attribute(const XML_Char** atts, std::string_view name) {
  // Expat's attribute array holds name and value pairs ended by a null name; namespaced attributes
  // arrive as "uri}name" and never match a plain name.
  for (; atts[0] != nullptr; atts += 2) {
    if (name == atts[0]) return atts[1];
  }
  return nullptr;
}

std::optional<double> number_attribute(const XML_Char** atts, std::string_view name) {
  // A missing attribute and an unparsable one both come back as nullopt.
  const XML_Char* value = attribute(atts, name);
  return value != nullptr ? parse_gpx_number(value) : std::nullopt;
}

// Expat knows UTF-8, UTF-16, ISO-8859-1 and US-ASCII; any other declared encoding reaches
// this handler. Single-byte character sets (windows-1252, ISO-8859-15, ...) are mapped
// through ICU; bytes without a mapping are malformed. Anything else is refused.
int XMLCALL single_byte_encoding(void*, const XML_Char* name, XML_Encoding* info) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(name, &status), &ucnv_close);
  if (U_FAILURE(status) || converter == nullptr) return XML_STATUS_ERROR;
  // `convert` is left null below, so only character sets in which every character is one byte can
  // be described by the map.
  if (ucnv_getMinCharSize(converter.get()) != 1 || ucnv_getMaxCharSize(converter.get()) != 1) {
    return XML_STATUS_ERROR;
  }
  // STOP turns an unmappable byte into an error instead of a substitute character, so that byte is
  // marked -1 below.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return XML_STATUS_ERROR;
  for (int byte = 0; byte < 256; ++byte) {
    const char in = static_cast<char>(byte);
    UChar out[4];
    status = U_ZERO_ERROR;
    // Each byte is converted on its own, with no state carried over from the previous one.
    ucnv_reset(converter.get());
    const std::int32_t length = ucnv_toUChars(converter.get(), out, 4, &in, 1, &status);
    // -1 tells Expat the byte is malformed; a surrogate or a result of more than one unit cannot
    // fit a single map entry.
    info->map[byte] = U_SUCCESS(status) && length == 1 && !U16_IS_SURROGATE(out[0]) ? out[0] : -1;
  }
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// What an open element is to the reader. Everything the reader does not look at is
// `Other`, and so are all its descendants.
enum class Node : std::uint8_t {
  Other,
  Root,
  Metadata,
  MetadataName,
  MetadataDesc,
  MetadataTime,
  Track,
  TrackName,
  Segment,
  Route,
  RouteName,
  Point,
  PointElevation,
  PointTime,
};

// Points in document order, plus the time text used for the route's start date.
struct PointList {
  std::vector<RouteInputPoint> points;
  std::optional<std::string> first_time;  // of the first point that has a time text

  void append(const RouteInputPoint& point, const std::optional<std::string>& time) {
    points.push_back(point);
    // Only the first time is kept; a point without a time does not block a later point's time.
    if (!first_time && time) first_time = time;
  }
};

// The point being read; its time text is held until end_point files the point.
struct PendingPoint {
  RouteInputPoint point;
  std::optional<std::string> time;
};

// Where end_point files the open point: the track list, the open track's holding list, or the
// route list.
enum class PointTarget : std::uint8_t { Segment, TrackDirect, Route };

// One pass over the document with Expat, keeping only what the import needs. Handlers
// never throw through Expat's C frames: a failure is recorded and the parser stopped.
class GpxReader {
 public:
  // Registers every callback with `this` as user data; parameter entity parsing is off, so no
  // external DTD subset is ever read.
  explicit GpxReader(const GpxLimits& limits) : limits_(limits) {
    parser_ = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
    // Expat returns null when it cannot allocate the parser.
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &GpxReader::on_start, &GpxReader::on_end);
    XML_SetCharacterDataHandler(parser_, &GpxReader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &GpxReader::on_doctype);
    XML_SetEntityDeclHandler(parser_, &GpxReader::on_entity_decl);
    XML_SetSkippedEntityHandler(parser_, &GpxReader::on_skipped_entity);
    XML_SetExternalEntityRefHandler(parser_, &GpxReader::on_external_entity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUnknownEncodingHandler(parser_, &single_byte_encoding, nullptr);
    // The reserve is capped at 64 so that a large max_depth does not allocate up front.
    stack_.reserve(std::min<std::size_t>(limits_.max_depth, 64));
  }
  ~GpxReader() { XML_ParserFree(parser_); }
  GpxReader(const GpxReader&) = delete;
  GpxReader& operator=(const GpxReader&) = delete;

  ParsedGpxRoute read(std::string_view content, std::optional<std::string_view> file_name);

 private:
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<GpxReader*>(self)->guard([&](GpxReader& r) { r.start_element(name, atts); });
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    static_cast<GpxReader*>(self)->guard([](GpxReader& r) { r.end_element(); });
  }
  // Text is kept only while capturing, so the text of ignored elements never accumulates.
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    static_cast<GpxReader*>(self)->guard([&](GpxReader& r) {
      if (r.capturing_) r.text_.append(s, static_cast<std::size_t>(len));
    });
  }
  // An external DTD is an external entity: refused whether or not it would be loaded.
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char* sysid, const XML_Char* pubid, int) {
    if (sysid != nullptr || pubid != nullptr) static_cast<GpxReader*>(self)->fail(gpx_message::kNotXml);
  }
  // Called at the first entity declaration, before any use of it: a nested-entity bomb is
  // refused after reading its first declaration.
  static void XMLCALL on_entity_decl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<GpxReader*>(self)->fail(gpx_message::kNotXml);
  }
  static void XMLCALL on_skipped_entity(void* self, const XML_Char*, int) {
    static_cast<GpxReader*>(self)->fail(gpx_message::kNotXml);
  }
  static int XMLCALL on_external_entity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) {
    static_cast<GpxReader*>(XML_GetUserData(parser))->fail(gpx_message::kNotXml);
    return XML_STATUS_ERROR;
  }

  template <class F>
  void guard(F&& f) {
    if (failure_ || error_) return;  // a stopped parser may still deliver a callback or two
    try {
      f(*this);
    } catch (...) {
      // read rethrows the stored exception once XML_Parse has returned.
      error_ = std::current_exception();
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  // Only the first failure counts; XML_FALSE makes the stop final, so XML_Parse reports an error.
  void fail(std::string message) {
    if (failure_ || error_) return;
    failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }
  void fail(std::string_view message) { fail(std::string(message)); }

  void start_element(const XML_Char* name, const XML_Char** atts);
  void end_element();
  Node start_point(const XML_Char** atts, PointTarget target);
  void end_point();
  void end_track();
  // Empties the text buffer and starts collecting text for the element being opened.
  Node capture(Node node) {
    text_.clear();
    capturing_ = true;
    return node;
  }
  // The captured text, trimmed; empty text is no value.
  std::optional<std::string> captured() const {
    const std::string_view trimmed = text::strip(text_);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  void read_bounds(const XML_Char** atts);
  Json metadata(std::size_t selected_count) const;
  std::string choose_name(std::optional<std::string_view> file_name) const;

  XML_Parser parser_ = nullptr;
  // Held by reference: the GpxLimits passed in must outlive the reader, as it does in
  // parse_gpx_route.
  const GpxLimits& limits_;
  // Set by fail and turned into a GpxImportError; `error_` holds an exception caught in a handler.
  // Either one ends the parse.
  std::optional<std::string> failure_;
  std::exception_ptr error_;

  // One entry per open element, Other ones included, so end_element always pops the matching kind.
  std::vector<Node> stack_;
  // Set only when the outermost element's local name is "gpx".
  bool is_gpx_ = false;
  std::string text_;
  bool capturing_ = false;  // true from a captured element's start to its first child

  // The root and its metadata element.
  std::optional<std::string> creator_;
  std::optional<std::string> version_;
  // Only the first metadata element, and the first of each of its children, is read; later repeats
  // are Other.
  bool seen_metadata_ = false;
  bool seen_metadata_name_ = false;
  bool seen_metadata_desc_ = false;
  bool seen_metadata_time_ = false;
  bool seen_bounds_ = false;
  std::optional<std::string> metadata_name_;
  std::optional<std::string> metadata_desc_;
  std::optional<std::string> metadata_time_;
  std::optional<Json> bounds_;

  // The open track: points placed directly under it count only when it has no segment.
  std::size_t track_count_ = 0;
  // Reset at every track start.
  bool track_seen_name_ = false;
  bool track_has_segment_ = false;
  std::vector<PendingPoint> track_direct_;
  // Set when direct points went past the limit; reported only if the track ends without a segment.
  bool track_direct_overflow_ = false;
  std::optional<std::string> track_name_;

  // Names are captured only from the first route and the first track.
  std::size_t route_count_ = 0;
  bool route_seen_name_ = false;
  std::optional<std::string> route_name_;

  // The open point (points never nest: a point inside a point is `Other`).
  PendingPoint point_;
  PointTarget point_target_ = PointTarget::Segment;
  bool point_seen_ele_ = false;
  bool point_seen_time_ = false;

  PointList track_points_;
  PointList route_points_;
};

// Works out what the new element is from its parent's kind and pushes it; anything unrecognised
// becomes Other, and so does everything below it.
void GpxReader::start_element(const XML_Char* name, const XML_Char** atts) {
  capturing_ = false;  // an element's text is the text before its first child
  // Checked before the push, so no element deeper than max_depth is ever opened.
  if (stack_.size() >= limits_.max_depth) {
    fail(gpx_message::kNotXml);
    return;
  }
  const std::string_view local = local_name(name);
  Node node = Node::Other;
  // A root other than gpx is pushed as Other, so nothing inside it is read and read reports not
  // GPX.
  if (stack_.empty()) {
    if (local == "gpx") {
      is_gpx_ = true;
      node = Node::Root;
      if (const XML_Char* v = attribute(atts, "creator")) creator_ = v;
      if (const XML_Char* v = attribute(atts, "version")) version_ = v;
    }
    stack_.push_back(node);
    return;
  }
  switch (stack_.back()) {
    case Node::Root:
      if (local == "metadata" && !seen_metadata_) {
        seen_metadata_ = true;
        node = Node::Metadata;
      } else if (local == "trk") {
        // Each track counts and resets the per-track state; points from earlier tracks stay in
        // track_points_.
        ++track_count_;
        track_seen_name_ = false;
        track_has_segment_ = false;
        track_direct_.clear();
        track_direct_overflow_ = false;
        node = Node::Track;
      } else if (local == "rte") {
        ++route_count_;
        route_seen_name_ = false;
        node = Node::Route;
      }
      break;
    case Node::Metadata:
      if (local == "name" && !seen_metadata_name_) {
        seen_metadata_name_ = true;
        node = capture(Node::MetadataName);
      } else if (local == "desc" && !seen_metadata_desc_) {
        seen_metadata_desc_ = true;
        node = capture(Node::MetadataDesc);
      } else if (local == "time" && !seen_metadata_time_) {
        seen_metadata_time_ = true;
        node = capture(Node::MetadataTime);
      } else if (local == "bounds" && !seen_bounds_) {
        seen_bounds_ = true;
        read_bounds(atts);
      }
      break;
    case Node::Track:
      if (local == "name" && !track_seen_name_) {
        track_seen_name_ = true;
        // Later tracks mark their name as seen but keep it Other, so only the first track's name
        // is captured.
        if (track_count_ == 1) node = capture(Node::TrackName);
      } else if (local == "trkseg") {
        // A segment discards the points placed directly under the track before it.
        track_has_segment_ = true;
        track_direct_.clear();
        track_direct_overflow_ = false;
        node = Node::Segment;
      } else if (local == "trkpt" && !track_has_segment_) {
        node = start_point(atts, PointTarget::TrackDirect);
      }
      break;
    case Node::Segment:
      if (local == "trkpt") node = start_point(atts, PointTarget::Segment);
      break;
    case Node::Route:
      if (local == "name" && !route_seen_name_) {
        route_seen_name_ = true;
        if (route_count_ == 1) node = capture(Node::RouteName);
      } else if (local == "rtept") {
        node = start_point(atts, PointTarget::Route);
      }
      break;
    case Node::Point:
      if (local == "ele" && !point_seen_ele_) {
        point_seen_ele_ = true;
        node = capture(Node::PointElevation);
      } else if (local == "time" && !point_seen_time_) {
        point_seen_time_ = true;
        node = capture(Node::PointTime);
      }
      break;
    default:
      break;
  }
  // When start_point has failed the element is not pushed; guard keeps every later callback away.
  if (failure_) return;
  stack_.push_back(node);
}

Node GpxReader::start_point(const XML_Char** atts, PointTarget target) {
  const auto lat = number_attribute(atts, "lat");
  const auto lon = number_attribute(atts, "lon");
  // A point whose lat or lon is missing, unparsable or out of range is skipped with its contents,
  // e.g. lat="91".
  if (!lat || !lon || *lat < -90.0 || *lat > 90.0 || *lon < -180.0 || *lon > 180.0) return Node::Other;
  // The limit is checked as the point arrives, so an oversized list stops the parse here.
  switch (target) {
    case PointTarget::Segment:
      // Checked before appending, so a list can hold exactly max_points: with a limit of 3 the
      // fourth segment point stops the parse.
      if (track_points_.points.size() >= limits_.max_points) fail(gpx_message::too_many_points(limits_.max_points));
      break;
    case PointTarget::Route:
      if (route_points_.points.size() >= limits_.max_points) fail(gpx_message::too_many_points(limits_.max_points));
      break;
    case PointTarget::TrackDirect:
      // Whether these points count is known only when the track ends (a later segment
      // discards them); past the limit only the fact is kept, not the points.
      if (track_points_.points.size() + track_direct_.size() >= limits_.max_points) {
        track_direct_overflow_ = true;
        return Node::Other;
      }
      break;
  }
  // Elevation and time stay unknown until their child elements close.
  point_ = PendingPoint{RouteInputPoint{*lat, *lon, std::nullopt}, std::nullopt};
  point_target_ = target;
  point_seen_ele_ = false;
  point_seen_time_ = false;
  return Node::Point;
}

void GpxReader::end_element() {
  const Node node = stack_.back();
  stack_.pop_back();
  switch (node) {
    case Node::MetadataName:
      metadata_name_ = captured();
      break;
    case Node::MetadataDesc:
      metadata_desc_ = captured();
      break;
    case Node::MetadataTime:
      metadata_time_ = captured();
      break;
    case Node::TrackName:
      track_name_ = captured();
      break;
    case Node::RouteName:
      route_name_ = captured();
      break;
    case Node::PointElevation:
      // Uses the raw text, which parse_gpx_number trims; unparsable text leaves no elevation.
      point_.point.elevation_m = parse_gpx_number(text_);
      break;
    case Node::PointTime:
      point_.time = captured();
      break;
    case Node::Point:
      end_point();
      break;
    case Node::Track:
      end_track();
      break;
    default:
      break;
  }
  // Text arriving after an element closes must not be added to its parent's buffer.
  capturing_ = false;
}

void GpxReader::end_point() {
  switch (point_target_) {
    case PointTarget::Segment:
      track_points_.append(point_.point, point_.time);
      break;
    case PointTarget::Route:
      route_points_.append(point_.point, point_.time);
      break;
    case PointTarget::TrackDirect:
      track_direct_.push_back(std::move(point_));
      break;
  }
}

void GpxReader::end_track() {
  // Direct points were already cleared when the segment started.
  if (track_has_segment_) return;
  // Reported only now, because a later segment would have made those points irrelevant.
  if (track_direct_overflow_) {
    fail(gpx_message::too_many_points(limits_.max_points));
    return;
  }
  // Direct points join the track list in document order, after the points of earlier tracks.
  for (const auto& pending : track_direct_) track_points_.append(pending.point, pending.time);
  track_direct_.clear();
}

void GpxReader::read_bounds(const XML_Char** atts) {
  Json bounds = Json::object();
  for (const char* key : {"minlat", "minlon", "maxlat", "maxlon"}) {
    const auto value = number_attribute(atts, key);
    // All four keys are always present; a missing or non-numeric value is null.
    bounds[key] = value ? Json(*value) : Json(nullptr);
  }
  bounds_ = std::move(bounds);
}

Json GpxReader::metadata(std::size_t selected_count) const {
  Json out = Json::object();
  if (creator_) out["creator"] = *creator_;
  if (version_) out["version"] = *version_;
  if (metadata_name_) out["name"] = *metadata_name_;
  if (metadata_desc_) out["description"] = *metadata_desc_;
  if (metadata_time_) out["time"] = *metadata_time_;
  // Both counts are reported, whichever list was chosen.
  out["track_point_count"] = track_points_.points.size();
  out["route_point_count"] = route_points_.points.size();
  out["selected_point_count"] = selected_count;
  if (bounds_) out["bounds"] = *bounds_;
  return out;
}

// The file name's last "/" component without its last extension (a leading dot starts
// no extension), trimmed.
std::string file_stem(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // E.g. "rides/a.b.gpx" gives "a.b", while ".gpx" stays ".gpx" because a leading dot starts no
  // extension.
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return std::string(text::strip(base));
}

std::string GpxReader::choose_name(std::optional<std::string_view> file_name) const {
  // Order of preference: metadata name, first track's name, first route's name, file stem, then
  // the fixed fallback.
  if (metadata_name_) return *metadata_name_;
  if (track_name_) return *track_name_;
  if (route_name_) return *route_name_;
  if (file_name) {
    std::string stem = file_stem(*file_name);
    // A stem that is empty after trimming, e.g. from "dir/", falls through to the fallback.
    if (!stem.empty()) return stem;
  }
  return "GPX Route";
}

ParsedGpxRoute GpxReader::read(std::string_view content, std::optional<std::string_view> file_name) {
  bool parsed = true;
  std::size_t offset = 0;
  do {
    // The last chunk is flagged as final; the do-while makes at least one call.
    const std::size_t length = std::min<std::size_t>(content.size() - offset, kChunkBytes);
    const bool last = offset + length == content.size();
    if (XML_Parse(parser_, content.data() + offset, static_cast<int>(length), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      parsed = false;
      break;
    }
    offset += length;
  } while (offset < content.size());
  // Order matters: a handler's exception first, then a recorded failure, then Expat's own error,
  // then the root check.
  if (error_) std::rethrow_exception(error_);
  if (failure_) throw GpxImportError(*failure_);
  if (!parsed) throw GpxImportError(std::string(gpx_message::kNotXml));
  if (!is_gpx_) throw GpxImportError(std::string(gpx_message::kNotGpx));

  // Route points are used only when no track point survived; if both lists are empty the next
  // check rejects the file.
  PointList& selected = track_points_.points.empty() ? route_points_ : track_points_;
  if (selected.points.size() < 2) throw GpxImportError(std::string(gpx_message::kTooFewPoints));
  // At least one selected point must have an elevation, e.g. two points without ele are rejected.
  const bool any_elevation = std::any_of(selected.points.begin(), selected.points.end(),
                                         [](const RouteInputPoint& p) { return p.elevation_m.has_value(); });
  if (!any_elevation) throw GpxImportError(std::string(gpx_message::kNoElevation));

  ParsedGpxRoute result;
  // The hash covers the whole content, so identical bytes always give the same source id.
  result.source_id = "sha256:" + crypto::sha256_hex(content);
  result.metadata = metadata(selected.points.size());
  result.name = choose_name(file_name);
  if (selected.first_time) {
    std::string time = *selected.first_time;
    // Each 'Z' becomes "+00:00", and the search resumes after the inserted text: "T08:00:00Z"
    // gives "T08:00:00+00:00".
    for (std::size_t at = time.find('Z'); at != std::string::npos; at = time.find('Z', at + 6)) {
      time.replace(at, 1, "+00:00");
    }
    result.start_date = iso_time::parse(time);
  }
  // Moved out last, after the metadata has read the list's size.
  result.points = std::move(selected.points);
  return result;
}

}  // namespace

ParsedGpxRoute parse_gpx_route(std::string_view content, std::optional<std::string_view> file_name,
                               const GpxLimits& limits) {
  // Empty and oversized contents are refused before any parser is created.
  if (content.empty()) throw GpxImportError(std::string(gpx_message::kEmpty));
  if (content.size() > limits.max_bytes) throw GpxImportError(std::string(gpx_message::kTooLarge));
  GpxReader reader(limits);
  return reader.read(content, file_name);
}

}  // namespace korvane
