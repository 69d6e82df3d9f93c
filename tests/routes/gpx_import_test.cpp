/*
 * Drives parse_gpx_route through hand-built GPX text and checks the exact outcome. A failure is
 * checked by the text of the GpxImportError it throws. A success is checked by the selected
 * points, name, start date, metadata JSON and source_id of the ParsedGpxRoute it returns. The
 * small builders assemble documents so that most cases differ from a valid two-point track by a
 * single feature. message_of turns a GpxImportError into its text, so failures and successes are
 * both compared as strings. parse_gpx_number is also checked on its own.
 */
#include "routes/gpx_import.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Default namespace attributes for GPX 1.1 and 1.0. gpx() puts the 1.1 one on the root unless
// given other attributes, and NamespacesAndVersionsReadAlike expects the two to give the same
// route.
constexpr std::string_view kGpx11 = R"(xmlns="http://www.topografix.com/GPX/1/1")";
constexpr std::string_view kGpx10 = R"(xmlns="http://www.topografix.com/GPX/1/0")";

// Wraps body in an XML declaration and a gpx root. An empty root_attributes gives a bare <gpx>
// with no trailing space, which the no-namespace and no-attributes cases rely on.
std::string gpx(std::string_view body, std::string_view root_attributes = kGpx11) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx";
  if (!root_attributes.empty()) (out += ' ') += root_attributes;
  out += '>';
  out += body;
  out += "</gpx>";
  return out;
}

// One point element; `inner` is placed inside it (ele, time, extensions).
std::string point(std::string_view tag, std::string_view lat, std::string_view lon, std::string_view inner = "") {
  // Attributes are written verbatim, so an empty lat gives lat="" and tests a coordinate that is
  // present but empty.
  std::string out = "<" + std::string(tag) + " lat=\"" + std::string(lat) + "\" lon=\"" + std::string(lon) + "\"";
  // With no inner content the point self-closes, so a point without ele or time has no children at
  // all.
  if (inner.empty()) return out + "/>";
  return out + ">" + std::string(inner) + "</" + std::string(tag) + ">";
}
std::string trkpt(std::string_view lat, std::string_view lon, std::string_view inner = "") {
  return point("trkpt", lat, lon, inner);
}
std::string rtept(std::string_view lat, std::string_view lon, std::string_view inner = "") {
  return point("rtept", lat, lon, inner);
}
// One track holding one segment, the shape most cases use.
std::string segment(std::string_view points) { return "<trk><trkseg>" + std::string(points) + "</trkseg></trk>"; }

// Two valid track points with an elevation on the first.
const std::string kTwoPoints = trkpt("45", "7", "<ele>100</ele>") + trkpt("45.001", "7");

// Returns the GpxImportError text, or the sentinel "(no failure)" when the parse returns normally.
// Callers that expect success compare against that sentinel. Any other exception type escapes and
// fails the test.
std::string message_of(std::string_view content, std::optional<std::string_view> file_name = std::nullopt,
                       const GpxLimits& limits = {}) {
  try {
    parse_gpx_route(content, file_name, limits);
  } catch (const GpxImportError& e) {
    return e.what();
  }
  return "(no failure)";
}

// Comparable view of one parsed point. Elevation stays optional, so an absent ele never equals a
// number, 0 included.
struct LatLng {
  double lat;
  double lng;
  std::optional<double> ele;
  bool operator==(const LatLng&) const = default;
};
// Copies lat, lng and elevation_m of route.points in order, so a whole point list can be checked
// with one EXPECT_EQ.
std::vector<LatLng> points_of(const ParsedGpxRoute& route) {
  std::vector<LatLng> out;
  for (const auto& p : route.points) out.push_back({p.lat, p.lng, p.elevation_m});
  return out;
}

// ---------------------------------------------------------------------------------------
// Failures: each message byte for byte.

TEST(GpxImport, FailureMessages) {
  // label identifies the case in failure output; message is the exact what() text expected.
  struct Case {
    const char* label;
    std::string content;
    std::string message;
  };
  // The cases imply an order of checks. Size (empty, or one byte over MAX_GPX_BYTES) is checked
  // before XML validity, and XML validity before the root name. Next comes the count of valid
  // points, then elevation. A malformed document with a kml root still reports invalid XML, so
  // well-formedness is judged before the root name is.
  const std::string not_xml = "GPX file is not valid XML";
  const std::string not_gpx = "Uploaded file is not a GPX document";
  const std::string too_few = "GPX route must contain at least two track or route points";
  const std::string no_ele = "The GPX file has no elevation data.";
  // Points under extensions are not read, and rtept inside trkseg is not a track point. Four
  // invalid points give the point-count message rather than the elevation one. When valid track
  // points exist, elevation on route points does not satisfy the elevation check. The first ele
  // child alone is read, so an empty first ele hides a valid second one.
  const std::vector<Case> cases = {
      {"empty", "", "GPX file is empty"},
      {"one byte over the limit", std::string(MAX_GPX_BYTES + 1, ' '), "GPX file is too large"},
      {"plain text", "hello", not_xml},
      {"white space only", "   \n", not_xml},
      {"unclosed root", "<gpx><trk>", not_xml},
      {"mismatched tags", "<gpx><trk></trkseg></gpx>", not_xml},
      {"junk after the root", gpx(segment(kTwoPoints)) + "<gpx/>", not_xml},
      {"unbound prefix", "<g:gpx>" + segment(kTwoPoints) + "</g:gpx>", not_xml},
      {"invalid UTF-8", gpx("<metadata><name>\xff\xfe</name></metadata>" + segment(kTwoPoints)), not_xml},
      {"undeclared entity", gpx("<metadata><name>&nbsp;</name></metadata>" + segment(kTwoPoints)), not_xml},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-no-such-charset\"?><gpx/>", not_xml},
      {"multi-byte encoding other than UTF-8/16", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><gpx/>", not_xml},
      {"root is not gpx", "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document/></kml>", not_gpx},
      {"root in a namespace, local name not gpx", "<g:route xmlns:g=\"http://www.topografix.com/GPX/1/1\"/>",
       not_gpx},
      {"malformed after a non-gpx root", "<kml><Document></kml>", not_xml},
      {"no points", gpx(""), too_few},
      {"empty track", gpx("<trk><name>Empty</name><trkseg/></trk>"), too_few},
      {"one point", gpx(segment(trkpt("45", "7", "<ele>1</ele>"))), too_few},
      {"only invalid points",
       gpx(segment(trkpt("91", "7", "<ele>1</ele>") + trkpt("x", "7", "<ele>1</ele>") +
                   point("trkpt", "45", "", "<ele>1</ele>") + "<trkpt lon=\"7\"><ele>1</ele></trkpt>")),
       too_few},
      {"points nested below extensions are not read",
       gpx("<trk><extensions><trkseg>" + kTwoPoints + "</trkseg></extensions></trk>"), too_few},
      {"route points are not track points", gpx(segment(rtept("45", "7", "<ele>1</ele>") + rtept("45.1", "7"))),
       too_few},
      {"no elevation", gpx(segment(trkpt("45", "7") + trkpt("45.1", "7"))), no_ele},
      {"only invalid elevations",
       gpx(segment(trkpt("45", "7", "<ele>high</ele>") + trkpt("45.1", "7", "<ele>NaN</ele>") +
                   trkpt("45.2", "7", "<ele>1e999</ele>") + trkpt("45.3", "7", "<ele/>"))),
       no_ele},
      {"elevation only on the unselected route",
       gpx(segment(trkpt("45", "7") + trkpt("45.1", "7")) +
           "<rte>" + rtept("45", "7", "<ele>1</ele>") + rtept("45.1", "7", "<ele>2</ele>") + "</rte>"),
       no_ele},
      {"elevation of a second ele child is not read",
       gpx(segment(trkpt("45", "7", "<ele></ele><ele>5</ele>") + trkpt("45.1", "7"))), no_ele},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(c.content), c.message) << c.label;
  }
}

// No entity is ever expanded or loaded: any declaration, external DTD or unexpanded
// reference refuses the document.
TEST(GpxImport, EntityAndDoctypeAttacksAreRefused) {
  // Nine entity levels, each expanding to ten references of the level below, so &lol9; stands for
  // 10^9 copies of the base text.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE gpx [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    // Level 1 references the base entity lol; level i references lol(i-1).
    for (int j = 0; j < 10; ++j) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<gpx><metadata><name>&lol9;</name></metadata>" + segment(kTwoPoints) + "</gpx>";

  // One 50000-character entity referenced 10000 times stands for 5·10^8 characters, while the
  // document itself stays under 100 KB.
  std::string quadratic = "<!DOCTYPE gpx [<!ENTITY a \"" + std::string(50000, 'a') + "\">]><gpx><metadata><name>";
  for (int i = 0; i < 10000; ++i) quadratic += "&a;";
  quadratic += "</name></metadata>" + segment(kTwoPoints) + "</gpx>";

  // Every case carries a valid two-point track, so the only cause of failure is the DOCTYPE or
  // entity content. Even a declared but unused internal entity, and a bare undeclared reference,
  // are refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"billion laughs", laughs},
      {"quadratic blow-up", quadratic},
      {"internal entity used in a name",
       "<!DOCTYPE gpx [<!ENTITY n \"Sneaky\">]><gpx><metadata><name>&n;</name></metadata>" + segment(kTwoPoints) +
           "</gpx>"},
      {"internal entity declared, never used", "<!DOCTYPE gpx [<!ENTITY n \"x\">]><gpx>" + segment(kTwoPoints) + "</gpx>"},
      {"external entity (file)",
       "<!DOCTYPE gpx [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><gpx><metadata><name>&xxe;</name></metadata>" +
           segment(kTwoPoints) + "</gpx>"},
      {"external entity (URL)",
       "<!DOCTYPE gpx [<!ENTITY xxe SYSTEM \"http://127.0.0.1:1/x\">]><gpx><metadata><desc>&xxe;</desc></metadata>" +
           segment(kTwoPoints) + "</gpx>"},
      {"external parameter entity",
       "<!DOCTYPE gpx [<!ENTITY % ext SYSTEM \"file:///etc/passwd\"> %ext;]><gpx>" + segment(kTwoPoints) + "</gpx>"},
      {"unparsed entity", "<!DOCTYPE gpx [<!NOTATION png SYSTEM \"image/png\"><!ENTITY pic SYSTEM \"a.png\" NDATA png>]>"
                          "<gpx>" + segment(kTwoPoints) + "</gpx>"},
      {"external DTD", "<!DOCTYPE gpx SYSTEM \"http://127.0.0.1:1/gpx.dtd\"><gpx>" + segment(kTwoPoints) + "</gpx>"},
      {"public DTD", "<!DOCTYPE gpx PUBLIC \"-//X//GPX//EN\" \"gpx.dtd\"><gpx>" + segment(kTwoPoints) + "</gpx>"},
      {"undeclared parameter entity reference",
       "<!DOCTYPE gpx [%pe;]><gpx><metadata><name>&skipped;</name></metadata>" + segment(kTwoPoints) + "</gpx>"},
  };
  // All of these report the generic XML message, not a message of their own.
  for (const auto& [label, content] : cases) {
    EXPECT_EQ(message_of(content), "GPX file is not valid XML") << label;
  }
}

// A DOCTYPE is allowed when it declares no entities. A bare one, and one holding only an element
// declaration and a comment, both parse to the two points.
TEST(GpxImport, DoctypeWithoutEntitiesIsRead) {
  for (const std::string prologue : {"<!DOCTYPE gpx>", "<!DOCTYPE gpx [<!ELEMENT gpx ANY><!-- note -->]>"}) {
    const auto route = parse_gpx_route(prologue + "<gpx>" + segment(kTwoPoints) + "</gpx>");
    EXPECT_EQ(route.points.size(), 2u) << prologue;
  }
}

// nested(n) places n empty <x> levels inside the first point's extensions.
TEST(GpxImport, NestingDepthIsBounded) {
  const auto nested = [](std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
      open += "<x>";
      close += "</x>";
    }
    return gpx(segment(trkpt("45", "7", "<ele>1</ele><extensions>" + open + close + "</extensions>") +
                       trkpt("45.1", "7")));
  };
  // gpx/trk/trkseg/trkpt/extensions is five levels deep.
  EXPECT_EQ(parse_gpx_route(nested(kMaxGpxDepth - 5)).points.size(), 2u);
  // kMaxGpxDepth - 5 extra levels on top of the five fixed ones reach exactly kMaxGpxDepth and
  // parse. One more level goes past it and is refused as invalid XML.
  EXPECT_EQ(message_of(nested(kMaxGpxDepth - 4)), "GPX file is not valid XML");
  // 100000 levels are refused with that same message.
  EXPECT_EQ(message_of(nested(100000)), "GPX file is not valid XML");
}

// ---------------------------------------------------------------------------------------
// Size and point limits.

TEST(GpxImport, DocumentOfExactlyTheLimitIsAccepted) {
  // Starts from a small valid document and pads it with trailing spaces to exactly MAX_GPX_BYTES.
  std::string content = gpx(segment(kTwoPoints));
  content.resize(MAX_GPX_BYTES, ' ');  // white space after the root element is allowed
  EXPECT_EQ(parse_gpx_route(content).points.size(), 2u);
  // One more byte crosses the limit, and the size message wins even though the text is still well
  // formed.
  content += ' ';
  EXPECT_EQ(message_of(content), "GPX file is too large");
}

TEST(GpxImport, PointLimitOfFiftyThousand) {
  // track(n) builds n valid points with latitudes 1e-5 apart, then two out-of-range points.
  const auto track = [](std::size_t count) {
    std::string points;
    // About 40 bytes reserved per point, since up to 50001 points are appended.
    points.reserve(count * 40);
    for (std::size_t i = 0; i < count; ++i) {
      // std::to_string prints six decimals, so the latitudes run 45.000000, 45.000010, 45.000020
      // and so on, all distinct and inside the bounds.
      points += trkpt(std::to_string(45.0 + static_cast<double>(i) * 1e-5), "7", "<ele>1</ele>");
    }
    // Invalid points beyond the limit are not counted.
    points += trkpt("95", "7") + trkpt("45", "181");
    return gpx(segment(points));
  };
  // Exactly MAX_GPX_POINTS valid points pass despite the two invalid ones after them. One more
  // valid point fails, and the message states the limit as 50000.
  EXPECT_EQ(parse_gpx_route(track(MAX_GPX_POINTS)).points.size(), MAX_GPX_POINTS);
  EXPECT_EQ(message_of(track(MAX_GPX_POINTS + 1)), "GPX route exceeds the maximum of 50000 points");
}

// max_points = 3 shows what the limit counts. It counts valid points only. Track points are summed
// across all tracks and segments, and route points are counted separately. Points directly under a
// track count only when that track has no segment.
TEST(GpxImport, PointLimitAppliesToEachList) {
  const GpxLimits three{.max_points = 3};
  const std::string too_many = "GPX route exceeds the maximum of 3 points";
  const std::string four = trkpt("1", "1", "<ele>1</ele>") + trkpt("2", "2") + trkpt("3", "3") + trkpt("4", "4");
  const std::string three_points = trkpt("1", "1", "<ele>1</ele>") + trkpt("2", "2") + trkpt("3", "3");
  const std::string rte4 = "<rte>" + rtept("1", "1") + rtept("2", "2") + rtept("3", "3") + rtept("4", "4") + "</rte>";
  struct Case {
    const char* label;
    std::string content;
    std::string message;  // empty: accepted
  };
  // The four-point rte case fails even though tracks are selected, so the unselected list is
  // limited as well.
  const std::vector<Case> cases = {
      {"exactly the limit", gpx(segment(three_points)), ""},
      {"over the limit in one segment", gpx(segment(four)), too_many},
      {"over the limit across tracks and segments",
       gpx(segment(trkpt("1", "1", "<ele>1</ele>") + trkpt("2", "2")) + "<trk><trkseg>" + trkpt("3", "3") +
           "</trkseg><trkseg>" + trkpt("4", "4") + "</trkseg></trk>"),
       too_many},
      {"dropped points are not counted",
       gpx(segment(three_points + trkpt("91", "1") + trkpt("1", "-180.5") + trkpt("nan", "1"))), ""},
      {"the unselected route list is limited too", gpx(segment(three_points) + rte4), too_many},
      {"points directly under a track", gpx("<trk>" + four + "</trk>"), too_many},
      {"direct points of a track with a segment do not count",
       gpx("<trk>" + four + "<trkseg>" + three_points + "</trkseg>" + four + "</trk>"), ""},
      // The parse stops at the first point past the limit: what follows is never read.
      {"stops at the first point past the limit", gpx(segment(four)).substr(0, gpx(segment(four)).size() - 6) + "<<<",
       too_many},
  };
  for (const auto& c : cases) {
    const std::string message = message_of(c.content, std::nullopt, three);
    EXPECT_EQ(message, c.message.empty() ? "(no failure)" : c.message) << c.label;
  }
}

// ---------------------------------------------------------------------------------------
// Dialects: GPX 1.0, 1.1, no namespace and prefixed elements read alike.

TEST(GpxImport, NamespacesAndVersionsReadAlike) {
  // One body is read under four root forms, and all of them must give identical results.
  const std::string body =
      "<metadata><name>Col loop</name><time>2024-05-01T07:00:00Z</time></metadata>"
      "<trk><name>Track</name><trkseg>" +
      trkpt("45.5", "6.25", "<ele>1200.5</ele><time>2024-05-01T07:08:09Z</time>") +
      trkpt("45.501", "6.251", "<ele>1210</ele>") + "</trkseg></trk>";
  // The prefixed form binds g to the GPX 1.1 namespace; the loop below adds g: to every tag taken
  // from body.
  std::string prefixed = "<g:gpx xmlns:g=\"http://www.topografix.com/GPX/1/1\" version=\"1.1\" creator=\"c\">" + body +
                         "</g:gpx>";
  // Every element of `body` gets the prefix.
  for (std::size_t at = 0; (at = prefixed.find('<', at + 1)) != std::string::npos;) {
    if (prefixed.compare(at, 4, "</g:") == 0 || prefixed.compare(at, 3, "<g:") == 0) continue;
    // For a closing tag the prefix goes after the slash, e.g. </name> becomes </g:name>; otherwise
    // it goes right after <.
    prefixed.insert(prefixed[at + 1] == '/' ? at + 2 : at + 1, "g:");
  }
  // The GPX 1.0 namespace case still declares version="1.1", so the metadata version comes from
  // the attribute, not from the namespace.
  const std::vector<std::pair<const char*, std::string>> documents = {
      {"GPX 1.1", gpx(body, std::string(kGpx11) + " version=\"1.1\" creator=\"c\"")},
      {"GPX 1.0", gpx(body, std::string(kGpx10) + " version=\"1.1\" creator=\"c\"")},
      {"no namespace", gpx(body, "version=\"1.1\" creator=\"c\"")},
      {"prefixed", prefixed},
  };
  // The first document is the reference: its values are checked explicitly, and the other
  // documents are compared with it.
  const auto reference = parse_gpx_route(documents[0].second);
  EXPECT_EQ(reference.name, "Col loop");
  EXPECT_EQ(points_of(reference), (std::vector<LatLng>{{45.5, 6.25, 1200.5}, {45.501, 6.251, 1210.0}}));
  ASSERT_TRUE(reference.start_date.has_value());
  // start_date comes from the first point's time, not from the metadata time of 07:00:00.
  EXPECT_EQ(iso_time::format(reference.start_date->local, false), "2024-05-01T07:08:09");
  // Keys come in a fixed order: creator and version, then name and time, then the three counts.
  // The root lists version before creator, so this order does not follow the document.
  // route_point_count is 0 because there is no rte.
  EXPECT_EQ(json_text::http(reference.metadata),
            R"({"creator":"c","version":"1.1","name":"Col loop","time":"2024-05-01T07:00:00Z",)"
            R"("track_point_count":2,"route_point_count":0,"selected_point_count":2})");
  for (const auto& [label, content] : documents) {
    const auto route = parse_gpx_route(content);
    EXPECT_EQ(route.name, reference.name) << label;
    EXPECT_EQ(points_of(route), points_of(reference)) << label;
    EXPECT_EQ(json_text::http(route.metadata), json_text::http(reference.metadata)) << label;
    ASSERT_TRUE(route.start_date.has_value()) << label;
    EXPECT_EQ(route.start_date->local, reference.start_date->local) << label;
  }
}

// source_id is "sha256:" followed by a hex digest of the exact input bytes.
TEST(GpxImport, SourceIdIsTheDigestOfTheBytes) {
  const std::string content =
      R"(<gpx><trk><trkseg><trkpt lat="1" lon="2"><ele>3</ele></trkpt><trkpt lat="1.001" lon="2"/></trkseg></trk></gpx>)";
  const std::string expected = "sha256:906a91229a7402cfd1678f7c13ab965064ee233c7d4573379383c67d5c84c7b0";
  EXPECT_EQ(parse_gpx_route(content).source_id, expected);
  EXPECT_EQ(parse_gpx_route(content, "other.gpx").source_id, expected);  // the name plays no part
  // A single trailing newline changes the id, even though the route parses the same.
  EXPECT_NE(parse_gpx_route(content + "\n").source_id, expected);
}

// ---------------------------------------------------------------------------------------
// Point selection and reading.

TEST(GpxImport, PointSelection) {
  // track_count and route_count are the valid points found in each list, whichever list is
  // selected.
  struct Case {
    const char* label;
    std::string body;
    std::vector<LatLng> points;
    std::size_t track_count;
    std::size_t route_count;
  };
  // Three route points; the middle one has no elevation.
  const std::string route3 = "<rte><name>R</name>" + rtept("10", "20", "<ele>5</ele>") + rtept("10.1", "20") +
                             rtept("10.2", "20", "<ele>7</ele>") + "</rte>";
  // Tracks are selected whenever they hold at least one valid point, and routes only otherwise.
  // Selected points from all tracks and segments are joined in document order, and an empty
  // segment adds nothing. Bounds are inclusive. Coordinates may have surrounding white space, a
  // leading plus sign or a bare trailing or leading dot. Only unprefixed lat and lon attributes
  // count.
  const std::vector<Case> cases = {
      {"tracks win over routes", segment(kTwoPoints) + route3, {{45, 7, 100.0}, {45.001, 7, {}}}, 2, 3},
      {"routes when no track point is valid", segment(trkpt("91", "0", "<ele>1</ele>")) + route3,
       {{10, 20, 5.0}, {10.1, 20, {}}, {10.2, 20, 7.0}}, 0, 3},
      {"all tracks, segments and routes in document order",
       "<rte>" + rtept("3", "3", "<ele>3</ele>") + "</rte>" + segment(trkpt("1", "1", "<ele>1</ele>")) +
           "<trk><trkseg>" + trkpt("2", "2") + "</trkseg><trkseg/><trkseg>" + trkpt("2.5", "2") + "</trkseg></trk>" +
           "<rte>" + rtept("4", "4") + "</rte>",
       {{1, 1, 1.0}, {2, 2, {}}, {2.5, 2, {}}}, 3, 2},
      {"a track without segments is its own segment",
       "<trk><name>n</name>" + trkpt("1", "1", "<ele>1</ele>") + "<extensions/>" + trkpt("2", "2") + "</trk>",
       {{1, 1, 1.0}, {2, 2, {}}}, 2, 0},
      {"a track with a segment ignores points directly under it",
       "<trk>" + trkpt("9", "9", "<ele>9</ele>") + "<trkseg>" + trkpt("1", "1", "<ele>1</ele>") + trkpt("2", "2") +
           "</trkseg>" + trkpt("8", "8") + "</trk>",
       {{1, 1, 1.0}, {2, 2, {}}}, 2, 0},
      {"coordinate bounds are inclusive; outside points are dropped",
       segment(trkpt("90", "-180", "<ele>1</ele>") + trkpt("91", "0") + trkpt("0", "-180.5") +
               trkpt("-90", "180") + trkpt("-90.0001", "0")),
       {{90, -180, 1.0}, {-90, 180, {}}}, 2, 0},
      {"non-finite and malformed coordinates drop the point",
       segment(trkpt("NaN", "1") + trkpt("1", "inf") + trkpt("1e999", "1") + trkpt("0x10", "1") + trkpt("1,5", "1") +
               trkpt("", "1") + trkpt(" 1.5 ", "\t-2e0\n", "<ele> 12.5 </ele>") + trkpt("+3.", ".5")),
       {{1.5, -2, 12.5}, {3, 0.5, {}}}, 2, 0},
      {"elevation: text before a child, first ele only, invalid is absent",
       segment(trkpt("1", "1", "<ele>7<x>8</x></ele>") + trkpt("2", "2", "<ele>abc</ele><ele>5</ele>") +
               trkpt("3", "3", "<ele><![CDATA[ 42 ]]></ele>") + trkpt("4", "4", "<extensions><ele>6</ele></extensions>")),
       {{1, 1, 7.0}, {2, 2, {}}, {3, 3, 42.0}, {4, 4, {}}}, 4, 0},
      {"elevation on one point is enough", segment(trkpt("1", "1") + trkpt("2", "2") + trkpt("3", "3", "<ele>-5</ele>")),
       {{1, 1, {}}, {2, 2, {}}, {3, 3, -5.0}}, 3, 0},
      {"namespaced coordinate attributes are not the plain ones",
       segment("<trkpt xmlns:o=\"urn:o\" o:lat=\"5\" o:lon=\"5\"/>" + kTwoPoints), {{45, 7, 100.0}, {45.001, 7, {}}},
       2, 0},
  };
  // The counts are read back from the metadata JSON, and selected_point_count must equal the
  // number of points kept.
  for (const auto& c : cases) {
    const auto route = parse_gpx_route(gpx(c.body));
    EXPECT_EQ(points_of(route), c.points) << c.label;
    EXPECT_EQ(route.metadata["track_point_count"], c.track_count) << c.label;
    EXPECT_EQ(route.metadata["route_point_count"], c.route_count) << c.label;
    EXPECT_EQ(route.metadata["selected_point_count"], c.points.size()) << c.label;
  }
}

// parse_gpx_number accepts surrounding white space, a sign, digits with an optional dot on either
// side, and an exponent. It refuses empty text, hex, commas, named non-finite values, trailing
// text, and values that overflow such as 1e999. 1e-400 underflows to 0.
TEST(GpxImport, NumberReading) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"45", 45.0},      {"-7.25", -7.25},   {"+3", 3.0},        {" \t1.5\n", 1.5},    {"1e3", 1000.0},
      {"1E-2", 0.01},    {".5", 0.5},        {"5.", 5.0},        {"-0", -0.0},         {"1e-400", 0.0},
      {"", std::nullopt}, {" ", std::nullopt}, {"abc", std::nullopt}, {"1.2.3", std::nullopt},
      {"1,5", std::nullopt}, {"0x1A", std::nullopt}, {"nan", std::nullopt}, {"NaN", std::nullopt},
      {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"1e999", std::nullopt}, {"-1e999", std::nullopt},
      {"+-1", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt}, {".", std::nullopt},
      {"1 2", std::nullopt}, {"12m", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_gpx_number(text), expected) << '"' << text << '"';
  }
}

// local is the clock time as written. offset_minutes is 0 for Z, the signed offset for +hh:mm
// (+02:00 gives 120), and absent when no zone is given.
TEST(GpxImport, StartDate) {
  struct Case {
    const char* label;
    std::string points;
    std::optional<std::string> local;  // clock time as written
    std::optional<int> offset_minutes;
  };
  // p(lat, time) is a valid point with elevation, and it gets a time child only when time is
  // non-empty.
  const auto p = [](std::string_view lat, std::string_view time) {
    return trkpt(lat, "7", "<ele>1</ele>" + (time.empty() ? std::string() : "<time>" + std::string(time) + "</time>"));
  };
  // The first valid point with non-blank time text decides. If that text does not parse there is
  // no start date, even when a later point has a good time. Times on dropped points are ignored.
  // Fractions print with six digits, so .250 becomes .250000.
  const std::vector<Case> cases = {
      {"Z is UTC", p("1", "2024-05-01T07:08:09Z") + p("2", ""), "2024-05-01T07:08:09", 0},
      {"first point without a time is skipped", p("1", "") + p("2", " 2024-05-01T07:08:09.250Z ") + p("3", "2020-01-01"),
       "2024-05-01T07:08:09.250000", 0},
      {"empty time text is no time", p("1", "  ") + p("2", "2024-05-01T07:08:09Z"), "2024-05-01T07:08:09", 0},
      {"an offset keeps its clock time", p("1", "2024-05-01T09:08:09+02:00") + p("2", ""), "2024-05-01T09:08:09", 120},
      {"no zone", p("1", "2024-05-01T07:08:09") + p("2", ""), "2024-05-01T07:08:09", std::nullopt},
      {"an unparsable first time gives none", p("1", "yesterday") + p("2", "2024-05-01T07:08:09Z"), std::nullopt,
       std::nullopt},
      {"no times", p("1", "") + p("2", ""), std::nullopt, std::nullopt},
      {"a dropped point's time does not count",
       trkpt("99", "7", "<time>2000-01-01T00:00:00Z</time>") + p("1", "") + p("2", "2024-05-01T07:08:09Z"),
       "2024-05-01T07:08:09", 0},
  };
  for (const auto& c : cases) {
    const auto route = parse_gpx_route(gpx(segment(c.points)));
    // ASSERT ends the whole test when presence differs, so the dereferences below never see an
    // empty optional.
    ASSERT_EQ(route.start_date.has_value(), c.local.has_value()) << c.label;
    if (!c.local) continue;
    EXPECT_EQ(iso_time::format(route.start_date->local, false), *c.local) << c.label;
    EXPECT_EQ(route.start_date->offset_minutes, c.offset_minutes) << c.label;
  }
  // The selected list's first time counts, not an unselected list's.
  const auto route = parse_gpx_route(gpx("<rte>" + rtept("1", "1", "<time>2001-01-01T00:00:00Z</time>") + "</rte>" +
                                         segment(p("1", "") + p("2", "2024-05-01T07:08:09Z"))));
  ASSERT_TRUE(route.start_date.has_value());
  EXPECT_EQ(iso_time::format(route.start_date->local, false), "2024-05-01T07:08:09");
}

// ---------------------------------------------------------------------------------------
// Name and metadata.

TEST(GpxImport, NameChoice) {
  // file_name is passed as the second argument to parse_gpx_route.
  struct Case {
    const char* label;
    std::string body;
    std::optional<std::string> file_name;
    std::string name;
  };
  // A second track whose name must never be chosen.
  const std::string track_b = "<trk><name>Second track</name>" + trkpt("3", "3") + "</trk>";
  // Priority: the first name child of the first metadata, then the first track's first name child,
  // then the first route's, then the file name stem, then "GPX Route". A blank name falls through,
  // and a name directly under the root is never read. Only text before the first child element
  // counts; it is trimmed, with entities and CDATA decoded.
  const std::vector<Case> cases = {
      {"metadata name first",
       "<name>Root name</name><metadata><name> Meta name </name></metadata><trk><name>T</name>" + kTwoPoints + "</trk>",
       "x.gpx", "Meta name"},
      {"a name directly under the root is not read", "<name>Root name</name>" + segment(kTwoPoints), std::nullopt,
       "GPX Route"},
      {"first track's name", "<metadata><name>  </name></metadata><rte><name>R</name></rte><trk><name>First</name>" +
                                 kTwoPoints + "</trk>" + track_b,
       "x.gpx", "First"},
      {"later tracks are not consulted", "<trk>" + kTwoPoints + "</trk>" + track_b + "<rte><name>Route</name></rte>",
       std::nullopt, "Route"},
      {"only the first name child counts", "<trk><name/><name>Second</name>" + kTwoPoints + "</trk>", "f.gpx", "f"},
      {"text before the first child", "<metadata><name> Morning <b>bold</b> ride</name></metadata>" + segment(kTwoPoints),
       std::nullopt, "Morning"},
      {"entities and CDATA", "<metadata><name>A &amp; B &#233;<![CDATA[ <c> ]]></name></metadata>" + segment(kTwoPoints),
       std::nullopt, "A & B \xC3\xA9 <c>"},
      {"first route's name", segment(kTwoPoints) + "<rte><name>Route one</name></rte><rte><name>Two</name></rte>",
       "x.gpx", "Route one"},
      {"file name stem", segment(kTwoPoints), "rides/Morning Loop.gpx", "Morning Loop"},
      {"last extension only", segment(kTwoPoints), "/a/b/tour.de.france.gpx", "tour.de.france"},
      {"leading dot is not an extension", segment(kTwoPoints), "dir/.hidden", ".hidden"},
      {"stem trimmed", segment(kTwoPoints), "  Evening ride .gpx", "Evening ride"},
      {"empty stem", segment(kTwoPoints), "rides/ .gpx", "GPX Route"},
      {"name ending in a slash", segment(kTwoPoints), "rides/", "GPX Route"},
      {"no names, no file name", segment(kTwoPoints), std::nullopt, "GPX Route"},
  };
  // For the file name, the directory and only the last extension are dropped, so
  // tour.de.france.gpx gives tour.de.france. A leading-dot name stays whole, and the stem is
  // trimmed. A blank stem or a path ending in a slash falls through to "GPX Route".
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gpx_route(gpx(c.body), c.file_name).name, c.name) << c.label;
  }
}

// root_attributes replaces the default namespace, so an empty string gives a bare <gpx>.
TEST(GpxImport, Metadata) {
  struct Case {
    const char* label;
    std::string root_attributes;
    std::string body;
    std::string metadata;
  };
  // Only the first metadata element and its first name, desc and time children are read, trimmed;
  // desc keeps its text before the first child. Empty values add no key. Keys keep a fixed order
  // whatever the document order is. When bounds is present it always lists four keys, with null
  // for unreadable numbers. Only the first bounds element counts.
  const std::vector<Case> cases = {
      {"everything, in order",
       std::string(kGpx11) + R"( creator="Garmin &amp; co" version="1.1")",
       R"(<metadata><bounds maxlon="8" minlat="-1.5" minlon=" 7 " maxlat="46"/><time> 2024-05-01T07:00:00Z </time>)"
       R"(<desc>Up <i>and</i> down</desc><name>N</name></metadata>)" +
           segment(kTwoPoints),
       R"({"creator":"Garmin & co","version":"1.1","name":"N","description":"Up","time":"2024-05-01T07:00:00Z",)"
       R"("track_point_count":2,"route_point_count":0,"selected_point_count":2,)"
       R"("bounds":{"minlat":-1.5,"minlon":7.0,"maxlat":46.0,"maxlon":8.0}})"},
      {"no metadata element", "version=\"1.0\"", segment(kTwoPoints),
       R"({"version":"1.0","track_point_count":2,"route_point_count":0,"selected_point_count":2})"},
      {"no root attributes", "", "<metadata/>" + segment(kTwoPoints),
       R"({"track_point_count":2,"route_point_count":0,"selected_point_count":2})"},
      {"bad bounds are null", "",
       R"(<metadata><bounds minlat="abc" minlon="NaN" maxlat="1e999"/><bounds minlat="1"/></metadata>)" +
           segment(kTwoPoints),
       R"({"track_point_count":2,"route_point_count":0,"selected_point_count":2,)"
       R"("bounds":{"minlat":null,"minlon":null,"maxlat":null,"maxlon":null}})"},
      {"first metadata element and first children only", "",
       "<metadata><name></name><name>Late</name><time/></metadata><metadata><desc>D</desc></metadata>"
       "<trk><metadata><name>deep</name></metadata>" +
           kTwoPoints + "</trk>",
       R"({"track_point_count":2,"route_point_count":0,"selected_point_count":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text::http(parse_gpx_route(gpx(c.body, c.root_attributes)).metadata), c.metadata) << c.label;
  }
}

// ---------------------------------------------------------------------------------------
// Encodings: the declaration is honoured.

TEST(GpxImport, DeclaredEncodings) {
  // document(encoding, name) declares the given encoding and places the raw name bytes in
  // metadata/name; each expected name is that text re-encoded as UTF-8.
  const auto document = [](std::string_view encoding, std::string_view name) {
    return "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?><gpx><metadata><name>" +
           std::string(name) + "</name></metadata>" + segment(kTwoPoints) + "</gpx>";
  };
  struct Case {
    std::string content;
    std::string name;
  };
  // Several single-byte sets, one of them spelled in lower case, plus UTF-8 and US-ASCII, which
  // pass through unchanged.
  const std::vector<Case> cases = {
      {document("ISO-8859-1", "Col de l'Is\xE8ran \xE0 V\xE9lo \xA9"), "Col de l'Is\xC3\xA8ran \xC3\xA0 V\xC3\xA9lo \xC2\xA9"},
      {document("iso-8859-1", "Stra\xDF" "e"), "Stra\xC3\x9F" "e"},
      {document("windows-1252", "\x80 \x93quoted\x94"), "\xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {document("ISO-8859-15", "\xA4uro"), "\xE2\x82\xAC" "uro"},
      {document("ISO-8859-7", "\xE1\xE8\xDE\xED\xE1"), "\xCE\xB1\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1"},
      {document("UTF-8", "Z\xC3\xBCrich"), "Z\xC3\xBCrich"},
      {document("US-ASCII", "Plain"), "Plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gpx_route(c.content).name, c.name) << c.name;
  }
  // A byte that the declared single-byte set does not map is malformed.
  EXPECT_EQ(message_of(document("ISO-8859-7", "\xAE")), "GPX file is not valid XML");
  // A Latin-1 byte in a document declared (or defaulting to) UTF-8 is malformed too.
  EXPECT_EQ(message_of(document("UTF-8", "Is\xE8ran")), "GPX file is not valid XML");

  // UTF-16 with a byte-order mark.
  const std::string ascii = "<gpx><metadata><name>Sixteen</name></metadata>" + segment(kTwoPoints) + "</gpx>";
  // A little-endian byte-order mark, then each ASCII byte followed by a zero byte. There is no
  // declaration, so the name is only read if the encoding is taken from the mark.
  std::string utf16 = "\xFF\xFE";
  for (char c : ascii) {
    utf16 += c;
    utf16 += '\0';
  }
  EXPECT_EQ(parse_gpx_route(utf16).name, "Sixteen");
}

}  // namespace
}  // namespace korvane
