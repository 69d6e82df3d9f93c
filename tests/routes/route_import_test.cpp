// The parts of the route imports that need neither a database nor Strava: route links,
// Strava ids, the Base64 of GPX uploads and the `sources` filter.
#include "routes/route_import.hpp"

#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(RouteImport, StravaRouteIdFromALink) {
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"987654", "987654"},
      {"  987654 \n", "987654"},
      {"\u00a0987654\u3000", "987654"},  // Unicode white space is trimmed too
      {"https://www.strava.com/routes/987654", "987654"},
      {"https://www.strava.com/routes/987654?utm_source=share&x=1", "987654"},
      {"https://www.strava.com/routes/987654/export_gpx", "987654"},
      {"www.strava.com/athletes/12/routes/3344", "3344"},
      // The first "/routes/" followed by a digit counts.
      {"https://www.strava.com/routes/new/routes/55", "55"},
      {"https://www.strava.com/routes/12abc", "12"},
      // The largest 64-bit id, beyond 2^53.
      {"https://www.strava.com/routes/9223372036854775807", "9223372036854775807"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://www.strava.com/routes/abc", std::nullopt},
      {"https://www.strava.com/routes/", std::nullopt},
      {"https://www.strava.com/activities/123", std::nullopt},
      {"routes/123", std::nullopt},  // no "/" before "routes"
      {"12 34", std::nullopt},
      {"-123", std::nullopt},
      // Digits that do not fit in 64 bits name no Strava route.
      {"9223372036854775808", std::nullopt},
      {"https://www.strava.com/routes/123456789012345678901234567890", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strava_route_id(c.url), c.id) << "url: " << c.url;
  }
}

TEST(RouteImport, StravaIdsAreDecimalDigitsWithinSixtyFourBits) {
  for (const char* good : {"0", "7", "3344", "00012", "9223372036854775807"}) {
    EXPECT_TRUE(is_strava_id(good)) << good;
  }
  for (const char* bad : {"", " 1", "1 ", "+1", "-1", "1e5", "12a", "../1", "1/2", "%31", "9223372036854775808",
                          "12345678901234567890"}) {
    EXPECT_FALSE(is_strava_id(bad)) << bad;
  }
}

TEST(RouteImport, Base64DecodedSizeIsKnownFromTheText) {
  const std::vector<std::string> samples = {"", "a", "ab", "abc", "abcd", "abcde", std::string(1000, 'x')};
  for (const std::string& bytes : samples) {
    const std::string text = crypto::base64_encode(bytes);
    EXPECT_EQ(base64_decoded_size(text), bytes.size()) << text;
  }
  // The largest upload: exactly MAX_GPX_BASE64_CHARS of text decode to MAX_GPX_BYTES.
  EXPECT_EQ(MAX_GPX_BASE64_CHARS, 20971520u);
  EXPECT_EQ(base64_decoded_size(std::string(MAX_GPX_BASE64_CHARS, 'A')), MAX_GPX_BYTES);
}

std::string failure_of(std::string_view text) {
  try {
    decode_gpx_base64(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(RouteImport, GpxBase64IsStrict) {
  EXPECT_EQ(decode_gpx_base64(crypto::base64_encode("<gpx/>")), "<gpx/>");
  EXPECT_EQ(decode_gpx_base64("+/+/"), "\xfb\xff\xbf");

  struct Case {
    std::string label;
    std::string text;
    std::string message;
  };
  const std::string padding = "Invalid Base64 content: incorrect padding";
  const std::vector<Case> cases = {
      {"line break inside", "PGdw\neC8+", "Invalid Base64 content: character 4 is not a Base64 letter"},
      {"CRLF at the end", "PGdweC8+\r\n", "Invalid Base64 content: character 8 is not a Base64 letter"},
      {"blank", "PGdw eC8+", "Invalid Base64 content: character 4 is not a Base64 letter"},
      {"URL-safe letter", "PGdw-C8_", "Invalid Base64 content: character 4 is not a Base64 letter"},
      {"missing padding", "PGdweC8", padding},
      {"one letter too many", "PGdweC8+P", padding},
      {"too much padding", "PGdweA===", padding},
      {"padding only", "====", padding},
      {"data after the padding", "PG==eC8+", "Invalid Base64 content: data after the padding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(c.text), c.message) << c.label;
  }
}

TEST(RouteImport, OversizedGpxUploadIsRefusedBeforeDecoding) {
  // Four letters past the largest document: refused by its length, whatever it holds (an
  // invalid letter included, which decoding would have found).
  std::string text(MAX_GPX_BASE64_CHARS + 4, 'A');
  text[10] = '\n';
  EXPECT_EQ(failure_of(text), "GPX file is too large");
  // Padding counts: one byte over the limit is refused, the limit itself decodes.
  std::string just_over(MAX_GPX_BASE64_CHARS + 4, 'A');
  just_over.replace(just_over.size() - 2, 2, "==");
  EXPECT_EQ(base64_decoded_size(just_over), MAX_GPX_BYTES + 1);
  EXPECT_EQ(failure_of(just_over), "GPX file is too large");
  EXPECT_EQ(decode_gpx_base64(std::string(MAX_GPX_BASE64_CHARS, 'A')).size(), MAX_GPX_BYTES);
}

TEST(RouteImport, SourcesFilter) {
  using List = std::vector<std::string>;
  EXPECT_EQ(parse_route_sources(""), List{});
  EXPECT_EQ(parse_route_sources(" , ,,"), List{});
  EXPECT_EQ(parse_route_sources("gpx"), List{"gpx"});
  EXPECT_EQ(parse_route_sources("gpx, ,manual,"), (List{"gpx", "manual"}));
  EXPECT_EQ(parse_route_sources(" strava_route ,gpx"), (List{"strava_route", "gpx"}));
}

}  // namespace
}  // namespace korvane
