/*
 * Tests for RideStore, which keeps one JSON Lines log per ride at
 * <root>/<subdirectory>/<id>.jsonl. ride_sample_line writes a sample in a fixed member order.
 * parse_ride_sample_line must give the same sample as the general reader
 * ride_log_reader::parse_json, while parse_written_form accepts only lines in the exact written
 * form. read_all, read_last and RideLogReader skip unreadable, torn and overlong lines. Appends
 * keep a bounded number of descriptors open until release and record which logs still need a sync.
 * Each test works in a fresh directory that is removed afterwards.
 */
#include "storage/ride_store.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Fills every member, with t_ms driving the rest: make_sample(1000) has distance 10.0 and seq 1.
// power_raw is power + 3 (203.0 beside 200.0), so the two power members differ. operation_id stays
// unset.
RideSample make_sample(std::int64_t t_ms, double power = 200.0) {
  RideSample s;
  s.t_ms = t_ms;
  s.wall_ts = "2024-05-01T07:08:09.123456+00:00";
  s.lat = 45.5;
  s.lng = 7.25;
  s.elevation_m = 320.0;
  s.distance_m = static_cast<double>(t_ms) / 100.0;
  s.speed_mps = 8.5;
  s.grade_pct = 1.5;
  s.power_raw = power + 3.0;
  s.power_smoothed = power;
  s.cadence = 90.0;
  s.hr = 140.0;
  s.distance_delta_m = 8.5;
  s.elevation_gain_delta_m = 0.25;
  s.seq = t_ms / 1000;
  s.distance_ridden_m = static_cast<double>(t_ms) / 100.0;
  s.elevation_gain_m = 12.0;
  return s;
}

// The process id and test name keep concurrent runs and separate tests apart.
fs::path fresh_root(const char* prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fs::temp_directory_path() /
         (std::string(prefix) + std::to_string(::getpid()) + "_" + info->name());
}

class RideStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root_);
    // Removing first clears a leftover directory, then ensure_dir creates the log directory.
    // store_ is declared after root_, so it is built from an initialised path.
    store_.ensure_dir();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps CR bytes and a missing final line feed exactly as given.
  void write_raw(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  const fs::path root_ = fresh_root("kv_ride_store_");
  const RideStore store_{root_.string(), "rides"};
};

TEST_F(RideStoreTest, LineFormatIsExact) {
  RideSample s;
  s.t_ms = 1500;
  s.wall_ts = "2024-05-01T07:08:09+00:00";
  s.lat = 45;
  s.lng = -0.0001;
  s.elevation_m = 1e-05;
  s.distance_m = 1.5e20;
  s.speed_mps = std::numeric_limits<double>::quiet_NaN();
  s.grade_pct = std::numeric_limits<double>::infinity();
  s.power_raw = -std::numeric_limits<double>::infinity();
  s.power_smoothed = 0.1;
  s.hr = 151;
  s.seq = 7;
  s.operation_id = "op-\xc3\xa9-\xf0\x9f\x9a\xb2";  // é and a bicycle
  s.elevation_gain_m = 12345678.9;
  EXPECT_EQ(ride_sample_line(s),
            "{\"t_ms\": 1500, \"wall_ts\": \"2024-05-01T07:08:09+00:00\", \"lat\": 45.0, "
            "\"lng\": -0.0001, \"elevation_m\": 1e-05, \"distance_m\": 1.5e+20, "
            "\"speed_mps\": NaN, \"grade_pct\": Infinity, \"power_raw\": -Infinity, "
            "\"power_smoothed\": 0.1, \"cadence\": null, \"hr\": 151.0, "
            "\"distance_delta_m\": 0.0, \"elevation_gain_delta_m\": 0.0, \"seq\": 7, "
            "\"operation_id\": \"op-\\u00e9-\\ud83d\\udeb2\", \"distance_ridden_m\": null, "
            "\"elevation_gain_m\": 12345678.9}\n");
}

// A round trip through the log keeps every member, unset optionals included.
TEST_F(RideStoreTest, SamplesRoundTrip) {
  std::vector<RideSample> samples = {make_sample(0), make_sample(1000), make_sample(2000)};
  samples[1].operation_id = "end-1";
  samples[1].cadence.reset();
  samples[2].power_smoothed.reset();
  samples[2].seq.reset();
  // 0.1 + 0.2 is 0.30000000000000004, which only the 17-digit form restores exactly.
  samples[2].lat = 0.1 + 0.2;  // needs all 17 digits
  store_.open("ride");
  store_.append("ride", samples);
  EXPECT_EQ(store_.read_all("ride"), samples);
  EXPECT_EQ(store_.read_last("ride"), samples.back());

  RideSample odd = make_sample(3000);
  // NaN never equals itself, so these members are checked with isnan and direct comparison instead
  // of the sample's ==.
  odd.speed_mps = std::numeric_limits<double>::quiet_NaN();
  odd.grade_pct = -std::numeric_limits<double>::infinity();
  store_.append("ride", std::vector<RideSample>{odd});
  const auto last = store_.read_last("ride");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::isnan(last->speed_mps));
  EXPECT_EQ(last->grade_pct, -std::numeric_limits<double>::infinity());
}

// The direct reader of the written form and the JSON reader must read every line alike:
// the direct one takes exactly the lines in the written form, the JSON reader the rest.
// Samples are compared through their written lines, which tell NaN, -0.0 and null apart.
std::string written(const std::optional<RideSample>& sample) {
  // An absent sample becomes a marker that no written line can equal.
  return sample ? ride_sample_line(*sample) : "(no sample)";
}

// Collects lines that one reader or both must handle, and checks each reader's verdict. Every
// accepted line must yield the same sample from each reader, and finally all the lines are read
// from one file.
TEST_F(RideStoreTest, DirectAndJsonReadersAgree) {
  RideSample odd = make_sample(-1500);
  // A -0.0 must come back negative, which only the written comparison can show.
  odd.lat = -0.0;
  odd.lng = 1e-05;
  odd.elevation_m = 1.5e+20;
  odd.distance_m = std::numeric_limits<double>::quiet_NaN();
  odd.speed_mps = std::numeric_limits<double>::infinity();
  odd.grade_pct = -std::numeric_limits<double>::infinity();
  odd.power_raw = std::numeric_limits<double>::denorm_min();
  odd.power_smoothed.reset();
  odd.cadence = std::numeric_limits<double>::max();
  odd.hr.reset();
  odd.distance_delta_m = 0.1 + 0.2;
  // seq at int64's minimum, whose magnitude does not fit in int64.
  odd.seq = std::numeric_limits<std::int64_t>::min();
  odd.operation_id = "end-op";
  odd.distance_ridden_m.reset();
  odd.elevation_gain_m = -123456789012345.6;
  RideSample escaped = make_sample(2000);
  // The quote, backslash and tab must be escaped, which puts this line outside what the direct
  // reader accepts.
  escaped.wall_ts = "2024-05-01T07:08:09 \"quoted\" \\ \t";
  escaped.operation_id = "op-\xc3\xa9-\xe2\x80\xa8";  // é and U+2028 become \u escapes
  // t_ms at int64's maximum must still read directly.
  RideSample big = make_sample(std::numeric_limits<std::int64_t>::max());
  big.seq.reset();

  const std::string plain = ride_sample_line(make_sample(1000));
  // Without the line feed, so pieces can be appended to the body or cut from it.
  const std::string body = plain.substr(0, plain.size() - 1);  // without the line feed
  // Reports a pattern that is not found and then returns the text unchanged, so one stale pattern
  // fails only its own case.
  const auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // The same members as make_sample(1000) in another order: readable, but only by the JSON reader.
  const std::string reordered =
      "{\"wall_ts\": \"2024-05-01T07:08:09.123456+00:00\", \"t_ms\": 1000, \"lng\": 7.25, \"lat\": 45.5, "
      "\"elevation_m\": 320.0, \"distance_m\": 10.0, \"speed_mps\": 8.5, \"grade_pct\": 1.5, "
      "\"power_raw\": 203.0, \"power_smoothed\": 200.0, \"cadence\": 90.0, \"hr\": 140.0, "
      "\"distance_delta_m\": 8.5, \"elevation_gain_delta_m\": 0.25, \"seq\": 1, \"operation_id\": null, "
      "\"elevation_gain_m\": 12.0, \"distance_ridden_m\": 10.0}";

  // direct: accepted by parse_written_form; readable: accepted by parse_ride_sample_line.
  struct Case {
    std::string name;
    std::string line;
    bool direct;    // read by the direct reader
    bool readable;  // a sample at all
  };
  // Beyond the plain written form, the direct reader also takes surrounding blanks and an
  // upper-case exponent. These are readable only through JSON rules: escapes, reordering, compact
  // separators, missing elevation or optional tail, an extra member, a null delta, an integer,
  // -Inf, an underflow, -0 and raw non-ASCII. These are unreadable: an overflow, a leading zero,
  // an oversized or fractional t_ms, text power, invalid UTF-8, trailing content, torn lines, a
  // missing power_smoothed and a blank line.
  const std::vector<Case> cases = {
      {"written", plain, true, true},
      {"odd numbers", ride_sample_line(odd), true, true},
      {"largest t_ms", ride_sample_line(big), true, true},
      {"surrounding blanks", " \t" + body + " \r", true, true},
      {"escapes", ride_sample_line(escaped), false, true},
      {"reordered", reordered, false, true},
      {"compact separators", replace(body, "\"lat\": 45.5, ", "\"lat\":45.5,"), false, true},
      {"missing elevation", replace(body, "\"elevation_m\": 320.0, ", ""), false, true},
      {"missing optional tail", replace(body, ", \"seq\": 1, \"operation_id\": null, "
                                              "\"distance_ridden_m\": 10.0, \"elevation_gain_m\": 12.0", ""),
       false, true},
      {"extra member", replace(body, "}", ", \"extra\": [1, {\"a\": 2}]}"), false, true},
      {"null delta", replace(body, "\"distance_delta_m\": 8.5", "\"distance_delta_m\": null"), false, true},
      {"integer in a number member", replace(body, "\"lat\": 45.5", "\"lat\": 45"), false, true},
      {"upper-case exponent", replace(body, "\"lat\": 45.5", "\"lat\": 4.55E+1"), true, true},
      {"short infinity token", replace(body, "\"lat\": 45.5", "\"lat\": -Inf"), false, true},
      {"overflowing number", replace(body, "\"lat\": 45.5", "\"lat\": 1e400"), false, false},
      {"underflowing number", replace(body, "\"lat\": 45.5", "\"lat\": 1e-400"), false, true},
      {"leading zero", replace(body, "\"t_ms\": 1000", "\"t_ms\": 01000"), false, false},
      {"negative zero t_ms", replace(body, "\"t_ms\": 1000", "\"t_ms\": -0"), false, true},
      {"t_ms beyond 64 bits", replace(body, "\"t_ms\": 1000", "\"t_ms\": 9223372036854775808"), false, false},
      {"fractional t_ms", replace(body, "\"t_ms\": 1000", "\"t_ms\": 1000.0"), false, false},
      {"text power", replace(body, "\"power_raw\": 203.0", "\"power_raw\": \"203\""), false, false},
      {"non-ASCII wall time", replace(body, "+00:00", "+00:00 \xc3\xa9"), false, true},
      {"invalid UTF-8", replace(body, "+00:00", "+00:00 \xff"), false, false},
      {"trailing content", body + " x", false, false},
      {"two objects", body + body, false, false},
      {"torn", body.substr(0, body.size() - 9), false, false},
      {"torn inside a number", body.substr(0, body.find("\"lng\"") - 4), false, false},
      {"missing power", replace(body, "\"power_smoothed\": 200.0, ", ""), false, false},
      {"blank", "  ", false, false},
  };
  std::string file;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const auto direct = ride_log_reader::parse_written_form(c.line);
    const auto json = ride_log_reader::parse_json(c.line);
    const auto read = parse_ride_sample_line(c.line);
    EXPECT_EQ(direct.has_value(), c.direct) << c.name;
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
    // Compared through written lines, so NaN and -0.0 count as equal to themselves.
    EXPECT_EQ(written(read), written(json)) << c.name;
    // The direct reader is checked only on lines it accepts.
    if (direct) {
      EXPECT_EQ(written(direct), written(json)) << c.name;
    }
    // Every case, readable or not, goes into one file, so read_all must drop exactly the
    // unreadable ones.
    file += c.line + "\n";
    if (read) expected.push_back(written(read));
  }
  // odd survives reading and writing unchanged, NaN and -0.0 included.
  EXPECT_EQ(written(parse_ride_sample_line(ride_sample_line(odd))), ride_sample_line(odd));
  // escaped holds no NaN, so == is enough here.
  EXPECT_EQ(parse_ride_sample_line(ride_sample_line(escaped)), escaped);

  // read_all over all of them, the torn line last.
  file += body.substr(0, 40);
  // read_all must return the readable samples in order, leaving out the unreadable lines and the
  // unterminated fragment at the end.
  write_raw(store_.log_path("mixed"), file);
  std::vector<std::string> got;
  for (const RideSample& s : store_.read_all("mixed")) got.push_back(ride_sample_line(s));
  EXPECT_EQ(got, expected);
}

// Numbers over the whole double range, written and read back by both readers.
TEST_F(RideStoreTest, DirectReaderReadsEveryWrittenDoubleExactly) {
  // A fixed seed makes every run draw the same 2000 samples.
  std::mt19937_64 random(2024);
  for (int i = 0; i < 2000; ++i) {
    RideSample s = make_sample(i);
    double* fields[] = {&s.lat, &s.lng, &s.elevation_m, &s.distance_m, &s.speed_mps, &s.grade_pct};
    for (double* field : fields) {
      // About half the members get raw bit patterns and the rest short decimals.
      if (random() % 2 == 0) {
        const std::uint64_t bits = random();
        std::memcpy(field, &bits, sizeof bits);  // any bit pattern, NaN and Infinity included
      } else {
        // Short decimals, as sensors and the client give them, from 1e-30 to 1e+30.
        const double digits = static_cast<double>(random() % 10'000'000'000'000'000ULL >> (random() % 54));
        *field = std::pow(10.0, static_cast<double>(static_cast<int>(random() % 61) - 30)) * digits *
                 (random() % 2 == 0 ? 1.0 : -1.0);
      }
    }
    // power_raw has at most two decimals, from 0 up to 999.99.
    s.power_raw = static_cast<double>(random() % 100000) / 100.0;  // watts as the client sends them
    const std::string line = ride_sample_line(s);
    const auto direct = ride_log_reader::parse_written_form(line);
    const auto json = ride_log_reader::parse_json(line);
    ASSERT_TRUE(direct.has_value()) << line;
    ASSERT_EQ(written(direct), written(json)) << line;
    // Writing what the direct reader read must give back the original line, so the written form
    // restores every double exactly.
    ASSERT_EQ(written(direct), line);
  }
}

TEST_F(RideStoreTest, ReaderSkipsUnreadableLinesAndFillsDefaults) {
  // Only the required members, with integers where doubles go.
  const std::string minimal =
      "{\"t_ms\": 5, \"wall_ts\": \"w\", \"lat\": 1, \"lng\": 2, \"distance_m\": 3, "
      "\"speed_mps\": 4, \"grade_pct\": 5, \"power_raw\": 6, \"power_smoothed\": 7}";
  // Some optionals are null, with blanks on both sides of the object.
  const std::string nulls =
      "  {\"t_ms\": 6, \"wall_ts\": \"w\", \"lat\": 1.5, \"lng\": 2, \"distance_m\": 3, "
      "\"speed_mps\": 4, \"grade_pct\": 5, \"power_raw\": 6, \"power_smoothed\": null, "
      "\"distance_delta_m\": null, \"elevation_gain_delta_m\": 2.5, \"seq\": null}\t";
  // Each line lacks a required member, is not an object, is torn, has a string t_ms, holds an
  // invalid UTF-8 byte, or leaves out power_smoothed.
  const std::vector<std::string> unreadable = {
      "{\"t_ms\": 0}",
      "not json at all",
      "[1, 2, 3]",
      "\"text\"",
      "{\"t_ms\": 5, \"wall_ts\": \"w\", \"lat\": 1",  // torn
      "{\"t_ms\": \"5\", \"wall_ts\": \"w\", \"lat\": 1, \"lng\": 2, \"distance_m\": 3, "
      "\"speed_mps\": 4, \"grade_pct\": 5, \"power_raw\": 6, \"power_smoothed\": 7}",
      "{\"t_ms\": 5, \"wall_ts\": \"\xff\", \"lat\": 1, \"lng\": 2, \"distance_m\": 3, "
      "\"speed_mps\": 4, \"grade_pct\": 5, \"power_raw\": 6, \"power_smoothed\": 7}",
      "{\"t_ms\": 5, \"wall_ts\": \"w\", \"lat\": 1, \"lng\": 2, \"distance_m\": 3, "
      "\"speed_mps\": 4, \"grade_pct\": 5, \"power_raw\": 6}",  // no power_smoothed
  };
  // Lines are separated by LF, blank lines, CR LF and a final lone CR, and the reader treats each
  // of these as a break.
  std::string text = minimal + "\n";
  for (const auto& line : unreadable) text += line + "\n\n";
  text += nulls + "\r\n" + minimal + "\r";
  write_raw(store_.log_path("r"), text);

  const auto samples = store_.read_all("r");
  // The three samples are minimal, nulls and minimal again; every unreadable line is skipped.
  ASSERT_EQ(samples.size(), 3u);
  const RideSample& a = samples[0];
  EXPECT_EQ(a.t_ms, 5);
  EXPECT_EQ(a.wall_ts, "w");
  EXPECT_EQ(a.lat, 1.0);
  EXPECT_EQ(a.power_smoothed, 7.0);
  // Absent elevation_m and distance_delta_m default to 0.0, and absent optionals stay unset.
  EXPECT_EQ(a.elevation_m, 0.0);
  EXPECT_FALSE(a.cadence || a.hr || a.seq || a.operation_id || a.distance_ridden_m || a.elevation_gain_m);
  EXPECT_EQ(a.distance_delta_m, 0.0);
  const RideSample& b = samples[1];
  EXPECT_EQ(b.t_ms, 6);
  EXPECT_EQ(b.lat, 1.5);
  EXPECT_FALSE(b.power_smoothed.has_value());
  // A null distance_delta_m also reads as 0.0, while a null power_smoothed stays unset.
  EXPECT_EQ(b.distance_delta_m, 0.0);
  EXPECT_EQ(b.elevation_gain_delta_m, 2.5);
  EXPECT_EQ(samples[2], a);

  for (const auto& line : unreadable) EXPECT_FALSE(parse_ride_sample_line(line)) << line;
  // A line of blanks only is not a sample.
  EXPECT_FALSE(parse_ride_sample_line(" \t\v\f\r\n"));
}

// A final line cut mid-object is skipped, so read_last gives the last complete sample.
TEST_F(RideStoreTest, ReadLastSkipsATornFinalLine) {
  store_.append("r", std::vector<RideSample>{make_sample(1000), make_sample(2000)});
  std::ofstream(store_.log_path("r"), std::ios::app) << "{\"t_ms\": 3000, \"wall_ts\": \"2024";
  EXPECT_EQ(store_.read_last("r"), make_sample(2000));
  EXPECT_EQ(store_.read_all("r").size(), 2u);
}

TEST_F(RideStoreTest, AppendAfterATornLineStartsANewLine) {
  store_.append("r", std::vector<RideSample>{make_sample(1000)});
  // A crash tears the last line; the restarted server has a store of its own.
  const std::string torn = "{\"t_ms\": 2000, \"wall_ts\": \"20";
  std::ofstream(store_.log_path("r"), std::ios::app) << torn;
  // restarted is built separately from store_, as after a restart. Its append still begins with a
  // line feed, so the torn text stays on a line of its own and is skipped.
  RideStore restarted(root_.string(), "rides");
  restarted.append("r", std::vector<RideSample>{make_sample(3000)});
  EXPECT_EQ(read_file_text(store_.log_path("r")),
            ride_sample_line(make_sample(1000)) + torn + "\n" + ride_sample_line(make_sample(3000)));
  EXPECT_EQ(store_.read_all("r"), (std::vector<RideSample>{make_sample(1000), make_sample(3000)}));
  EXPECT_EQ(store_.read_last("r"), make_sample(3000));
  // An intact log gains no blank line.
  store_.append("r", std::vector<RideSample>{make_sample(4000)});
  EXPECT_EQ(read_file_text(store_.log_path("r")),
            ride_sample_line(make_sample(1000)) + torn + "\n" + ride_sample_line(make_sample(3000)) +
                ride_sample_line(make_sample(4000)));
}

// An append keeps the log's descriptor for the next one (a live ride's sample costs one
// write) until release(); truncation and later appends still land at the log's end.
TEST_F(RideStoreTest, AppendsKeepOneDescriptorPerLogUntilReleased) {
  // Counts this process's open descriptors through /proc/self/fd, which Linux provides. The
  // iterator's own descriptor is included in every count alike.
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  store_.append("r", std::vector<RideSample>{make_sample(1000)});
  // After the first append, the log's descriptor stays open.
  EXPECT_EQ(store_.open_logs(), 1u);
  const auto before = open_descriptors();
  for (int i = 2; i <= 5; ++i) store_.append("r", std::vector<RideSample>{make_sample(1000 * i)});
  // Four more appends reuse it, so the count does not grow.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(store_.read_all("r").size(), 5u);

  // After truncation, the new line lands at the start of the emptied log, so the file holds only
  // that line.
  store_.truncate("r");
  store_.append("r", std::vector<RideSample>{make_sample(7000)});
  EXPECT_EQ(read_file_text(store_.log_path("r")), ride_sample_line(make_sample(7000)));

  store_.release("r");
  EXPECT_EQ(store_.open_logs(), 0u);
  // Release closes exactly that one descriptor.
  EXPECT_EQ(open_descriptors(), before - 1);
  store_.release("r");  // nothing open: nothing to do
  // Appending after release opens the log again and keeps it open.
  store_.append("r", std::vector<RideSample>{make_sample(8000)});
  EXPECT_EQ(store_.read_all("r"), (std::vector<RideSample>{make_sample(7000), make_sample(8000)}));
  EXPECT_EQ(store_.open_logs(), 1u);
}

// Past the bound, further logs are opened and closed per append, and every sample lands.
TEST_F(RideStoreTest, PastTheDescriptorBoundLogsAreOpenedPerAppend) {
  // 4096 is the default number of kept logs, as the check below shows, and three rides lie beyond
  // it.
  constexpr int kRides = 4096 + 3;
  const auto id = [](int i) { return "r" + std::to_string(i); };
  for (int round = 0; round < 2; ++round) {
    // In round 0 each log gets make_sample(i) and in round 1 make_sample(i + 1), so each log must
    // end up with both.
    for (int i = 0; i < kRides; ++i) store_.append(id(i), std::vector<RideSample>{make_sample(i + round)});
  }
  // The kept descriptors stop at the bound.
  EXPECT_EQ(store_.open_logs(), 4096u);
  // Logs on both sides of the bound hold both samples.
  for (const int i : {0, 4095, 4096, kRides - 1}) {
    EXPECT_EQ(store_.read_all(id(i)), (std::vector<RideSample>{make_sample(i), make_sample(i + 1)})) << i;
  }
  // Releasing every ride, including those with no kept descriptor, leaves none open.
  for (int i = 0; i < kRides; ++i) store_.release(id(i));
  EXPECT_EQ(store_.open_logs(), 0u);
}

// read_last must agree with read_all's last sample wherever the lines fall relative to the
// 4096-byte blocks: lines ending just before, on and after a block boundary, lines longer
// than a block, unreadable lines at the end, CR LF and CR breaks.
TEST_F(RideStoreTest, ReadLastAgreesWithReadAllAcrossBlockBoundaries) {
  // The fixed seed makes the 80 rounds the same in every run.
  std::mt19937 random(7);
  const std::string line = ride_sample_line(make_sample(1000));
  for (int round = 0; round < 80; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
      RideSample s = make_sample(1000 * i);
      // Operation ids of varied length move the boundaries; some lines exceed a block.
      s.operation_id = std::string(random() % 9 == 0 ? 5000 + random() % 4000 : random() % 300, 'x');
      std::string l = ride_sample_line(s);
      // Of six draws, one replaces the line with garbage, one ends it with CR LF, one ends it with
      // a lone CR, and three leave it as it is.
      switch (random() % 6) {
        case 0: l = "garbage " + std::to_string(i) + "\n"; break;
        case 1: l.insert(l.size() - 1, "\r"); break;  // CR LF
        case 2: l.back() = '\r'; break;
        default: break;
      }
      text += l;
    }
    if (random() % 3 == 0) text += line.substr(0, random() % line.size());  // torn tail
    write_raw(store_.log_path("r"), text);
    // read_all is the reference. read_last must give its last sample, or nothing when it is empty.
    const auto all = store_.read_all("r");
    const auto last = store_.read_last("r");
    if (all.empty()) {
      EXPECT_FALSE(last.has_value()) << round;
    } else {
      EXPECT_EQ(last, all.back()) << "round " << round << " size " << text.size();
    }
  }
}

TEST_F(RideStoreTest, ReadLastOnALargeLogReturnsTheShortLastLine) {
  // 20000 bytes of junk on one line come before two samples, so the file spans several blocks
  // while its last line is short.
  std::string text(20000, 'z');
  text += "\n" + ride_sample_line(make_sample(1000)) + ride_sample_line(make_sample(2000));
  write_raw(store_.log_path("r"), text);
  EXPECT_EQ(store_.read_last("r"), make_sample(2000));
  // read_all skips the junk line too.
  EXPECT_TRUE(store_.read_all("r").size() == 2u);
}

TEST_F(RideStoreTest, MissingEmptyAndUnreadableLogs) {
  // Reading a missing log returns nothing and does not create the file.
  EXPECT_TRUE(store_.read_all("none").empty());
  EXPECT_FALSE(store_.read_last("none").has_value());
  EXPECT_FALSE(fs::exists(store_.log_path("none")));

  // A junk line longer than two blocks, then blank lines and an object lacking required members:
  // nothing in it is readable.
  write_raw(store_.log_path("junk"), std::string(9000, 'j') + "\n\n{\"t_ms\": 1}\n");
  EXPECT_TRUE(store_.read_all("junk").empty());
  EXPECT_FALSE(store_.read_last("junk").has_value());

  // A single line without a final line feed is read when the start is reached.
  write_raw(store_.log_path("one"), ride_sample_line(make_sample(5)).substr(0, ride_sample_line(make_sample(5)).size() - 1));
  EXPECT_EQ(store_.read_last("one"), make_sample(5));
}

TEST_F(RideStoreTest, AppendOnceWritesAnOperationOnce) {
  RideSample final_sample = make_sample(9000);
  final_sample.operation_id = "op-1";
  // append_once writes the sample only if no readable line carries the operation id, and returns
  // whether it wrote.
  EXPECT_TRUE(store_.append_once("r", final_sample, "op-1"));
  // The same operation again is refused.
  EXPECT_FALSE(store_.append_once("r", final_sample, "op-1"));
  RideSample other = make_sample(9500);
  other.operation_id = "op-2";
  EXPECT_TRUE(store_.append_once("r", other, "op-2"));
  EXPECT_EQ(store_.read_all("r"), (std::vector<RideSample>{final_sample, other}));

  // A torn line naming the operation is not a readable line: it does not count.
  const std::string torn = ride_sample_line(final_sample);
  write_raw(store_.log_path("t"), torn.substr(0, torn.size() - 3));
  // The torn text does not count, so the sample is written, and it lands on a new line as read_all
  // shows.
  EXPECT_TRUE(store_.append_once("t", final_sample, "op-1"));
  EXPECT_EQ(store_.read_all("t"), std::vector<RideSample>{final_sample});
}

TEST_F(RideStoreTest, OpenTruncateAndEmptyAppend) {
  // An empty append creates neither the log nor its directory.
  store_.append("r", std::vector<RideSample>{});
  EXPECT_FALSE(fs::exists(store_.log_path("r")));
  RideStore unmade((root_ / "unmade").string());
  unmade.append("r", std::vector<RideSample>{});
  EXPECT_FALSE(fs::exists(root_ / "unmade"));

  // open returns the log path and creates an empty file.
  EXPECT_EQ(store_.open("r"), store_.log_path("r"));
  EXPECT_TRUE(fs::exists(store_.log_path("r")));
  EXPECT_EQ(fs::file_size(store_.log_path("r")), 0u);

  store_.append("r", std::vector<RideSample>{make_sample(1), make_sample(2)});
  store_.open("r");  // leaves an existing log alone
  EXPECT_EQ(store_.read_all("r").size(), 2u);

  // truncate empties the log but keeps the file.
  store_.truncate("r");
  EXPECT_TRUE(store_.read_all("r").empty());
  EXPECT_FALSE(store_.read_last("r").has_value());
  EXPECT_TRUE(fs::exists(store_.log_path("r")));

  // The one-argument constructor uses "rides". truncate on a fresh store creates the directories
  // and an empty log.
  RideStore fresh((root_ / "elsewhere").string());
  fresh.truncate("x");
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "rides" / "x.jsonl"));
}

// Appends never wait for the disk; the logs written since their last sync are known, and
// sync / sync_pending flush them (a missing log needs nothing).
TEST_F(RideStoreTest, SyncFlushesTheLogsWrittenSinceTheirLastSync) {
  // Appends and truncates mark a log unsynced. sync clears one log, and sync_pending clears them
  // all and returns how many it flushed.
  const auto sample = make_sample(1000);
  store_.open("a");
  store_.append("a", std::span<const RideSample>(&sample, 1));
  store_.append("b", std::span<const RideSample>(&sample, 1));
  EXPECT_TRUE(store_.unsynced("a"));
  EXPECT_TRUE(store_.unsynced("b"));
  store_.sync("a");
  EXPECT_FALSE(store_.unsynced("a"));
  EXPECT_TRUE(store_.unsynced("b"));
  // The copy shares the set of pending logs, so its sync_pending also clears b for store_.
  const RideStore copy = store_;  // copies share what they know
  EXPECT_EQ(copy.sync_pending(), 1u);
  EXPECT_FALSE(store_.unsynced("b"));
  EXPECT_EQ(store_.sync_pending(), 0u);
  store_.append("a", std::span<const RideSample>(&sample, 1));
  store_.truncate("c");
  // The append to a and the truncate of c are both pending again, giving 2.
  EXPECT_EQ(store_.sync_pending(), 2u);
  // Syncing a log removed after writing, or one never written, throws nothing.
  fs::remove(store_.log_path("a"));
  store_.append("a", std::span<const RideSample>(&sample, 1));
  fs::remove(store_.log_path("a"));
  EXPECT_NO_THROW(store_.sync("a"));
  EXPECT_NO_THROW(store_.sync_pending());
  EXPECT_NO_THROW(store_.sync("never-written"));
}

// The lines of `text` as a whole-file reader splits them (LF, CR, CR LF), parsed.
std::vector<RideSample> parse_whole(const std::string& text) {
  std::vector<RideSample> out;
  std::size_t start = 0;
  // i runs up to text.size() inclusive, so an unterminated last segment is parsed too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    // Empty and unreadable segments yield no sample.
    if (auto sample = parse_ride_sample_line(std::string_view(text).substr(start, i - start))) out.push_back(*sample);
    // A CR followed by an LF is one break; skipping the LF avoids an extra empty segment.
    if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return out;
}

// The block-by-block readers give exactly the samples of the whole text, wherever the
// lines and their breaks fall relative to the 64 KiB blocks (a CR LF split between two
// blocks included).
TEST_F(RideStoreTest, BlockReadersAgreeWithTheWholeText) {
  // Fixed seed: 12 rounds of 200 to 799 lines each.
  std::mt19937 random(11);
  for (int round = 0; round < 12; ++round) {
    std::string text;
    const int lines = 200 + static_cast<int>(random() % 600);
    for (int i = 0; i < lines; ++i) {
      RideSample s = make_sample(1000 * i);
      s.operation_id = std::string(random() % 400, 'o');
      std::string l = ride_sample_line(s);
      // Of eight draws, one writes garbage, one ends the line with CR LF and one ends it with a
      // lone CR.
      switch (random() % 8) {
        case 0: l = "garbage\n"; break;
        case 1: l.insert(l.size() - 1, "\r"); break;
        case 2: l.back() = '\r'; break;
        default: break;
      }
      text += l;
    }
    // A CR LF straddling the first block boundary.
    if (round % 2 == 0 && text.size() > 70000) text.insert(64 * 1024 - 1, "\r\n");
    if (random() % 2 == 0) text += ride_sample_line(make_sample(99)).substr(0, 40);  // torn tail
    write_raw(store_.log_path("r"), text);
    // parse_whole is the reference for both readers.
    const auto expected = parse_whole(text);
    EXPECT_EQ(store_.read_all("r"), expected) << "round " << round;
    std::vector<RideSample> pieces;
    // read_block returns true while it has read a block, calling back once for each sample in it.
    RideLogReader reader(store_, "r");
    std::size_t calls = 0;
    while (reader.read_block([&](RideSample& sample) { pieces.push_back(sample); })) ++calls;
    EXPECT_EQ(pieces, expected) << "round " << round;
    // The lower bound is the number of full 64 KiB blocks: for example, 140000 bytes need at least
    // 2 calls.
    EXPECT_GE(calls, text.size() / (64 * 1024)) << "one block per call";
  }
}

// A line longer than kMaxRideLogLineBytes is passed over without losing the lines around it.
TEST_F(RideStoreTest, LinesLongerThanTheBoundArePassedOver) {
  const std::string before = ride_sample_line(make_sample(1000));
  const std::string after = ride_sample_line(make_sample(3000));
  RideSample huge = make_sample(2000);
  huge.operation_id = std::string(kMaxRideLogLineBytes * 3, 'x');
  write_raw(store_.log_path("r"), before + ride_sample_line(huge) + after);
  EXPECT_EQ(store_.read_all("r"), (std::vector<RideSample>{make_sample(1000), make_sample(3000)}));
  // Just below the bound, a line is read as usual.
  RideSample long_one = make_sample(2000);
  long_one.operation_id = std::string(kMaxRideLogLineBytes - 1000, 'x');
  write_raw(store_.log_path("r"), before + ride_sample_line(long_one) + after);
  EXPECT_EQ(store_.read_all("r"), (std::vector<RideSample>{make_sample(1000), long_one, make_sample(3000)}));
  // append_once still finds the operation id in the long line and refuses the write.
  EXPECT_FALSE(store_.append_once("r", make_sample(4000), *long_one.operation_id));
  // A missing log gives false at once and never calls back.
  EXPECT_FALSE(RideLogReader(store_, "missing").read_block([](RideSample&) { ADD_FAILURE(); }));
}

TEST_F(RideStoreTest, InjectedWriteErrorsFailAppendsAndOpensUntilCleared) {
  store_.append("r", std::vector<RideSample>{make_sample(1000)});
  // While an error number is injected, append throws std::system_error carrying it, and open fails
  // without creating the file. Injecting 0 clears it.
  store_.inject_write_error(ENOSPC);
  try {
    store_.append("r", std::vector<RideSample>{make_sample(2000)});
    ADD_FAILURE() << "the append succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
  EXPECT_THROW(store_.open("other"), std::system_error);
  EXPECT_FALSE(fs::exists(store_.log_path("other")));
  store_.inject_write_error(0);
  // append returns the number of bytes written, which here is one line's length.
  const std::size_t bytes = store_.append("r", std::vector<RideSample>{make_sample(3000)});
  EXPECT_EQ(bytes, ride_sample_line(make_sample(3000)).size());
  // The failed sample 2000 never reached the log.
  EXPECT_EQ(store_.read_all("r"), (std::vector<RideSample>{make_sample(1000), make_sample(3000)}));
}

TEST_F(RideStoreTest, TheDescriptorBoundCanBeLowered) {
  // With the bound lowered to 2, only two descriptors are kept, yet every log still gets its
  // sample.
  store_.set_max_open_logs(2);
  EXPECT_EQ(store_.max_open_logs(), 2u);
  for (int i = 0; i < 5; ++i) store_.append("r" + std::to_string(i), std::vector<RideSample>{make_sample(i)});
  EXPECT_EQ(store_.open_logs(), 2u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(store_.read_all("r" + std::to_string(i)), std::vector<RideSample>{make_sample(i)});
    store_.release("r" + std::to_string(i));
  }
}

TEST_F(RideStoreTest, PathsAndErrors) {
  // Paths are normalised: "./" and a trailing slash are dropped, and the subdirectory defaults to
  // "rides".
  EXPECT_EQ(RideStore("./cloud_data").log_path("abc"), fs::path("cloud_data/rides/abc.jsonl"));
  EXPECT_EQ(RideStore("/srv/data/", "logs").dir(), fs::path("/srv/data/logs"));

  // A file where the directory should be: the error reaches the caller.
  write_raw(root_ / "blocked", "");
  RideStore blocked(root_.string(), "blocked");
  EXPECT_THROW(blocked.append("r", std::vector<RideSample>{make_sample(1)}), std::system_error);
  EXPECT_THROW(blocked.open("r"), std::system_error);
}

}  // namespace
}  // namespace korvane
