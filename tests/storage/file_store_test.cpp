/*
 * Tests for FileStore, which writes JSON payloads under <storage>/<provider>/<category> and reads
 * them back. Every write makes a new "<id>-<32 hex digits>.json" file with sorted keys, two-space
 * indentation, ASCII-only escapes and no final newline. read_json returns nullopt for an empty or
 * absent path or a missing file, and throws json_read::ParseError on bad text. Categories must be
 * the class constants, and ids must be decimal numbers. Each test has its own temporary root, and
 * TearDown restores the working directory that one test changes.
 */
#include "storage/file_store.hpp"
#include "support/file_text.hpp"

#include "common/json_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The working directory is restored before removal, since the relative-path test makes root_
    // current.
    fs::current_path(previous_cwd_);
    fs::remove_all(root_);
  }

  // Captured when the fixture is built, before any test body can change the working directory.
  const fs::path previous_cwd_ = fs::current_path();
  const fs::path root_ = fs::temp_directory_path() /
                         ("kv_file_store_" + std::to_string(::getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // The provider name becomes a subdirectory, root_/strava.
  const FileStore store_{root_.string(), "strava"};
};

TEST_F(FileStoreTest, DocumentTextIsSortedIndentedAsciiWithoutFinalNewline) {
  Json payload = Json::object();
  payload["b"] = 1;
  payload["a"] = "\xc3\xa9";
  const std::string path = store_.write_json(FileStore::kRoutesSummary, 42, payload);
  EXPECT_EQ(read_file_text(path), "{\n  \"a\": \"\\u00e9\",\n  \"b\": 1\n}");

  Json nested = Json::parse(R"({"z": {"y": [], "x": {}}, "m": [1, {"d": 2, "c": 3}]})");
  const std::string nested_path = store_.write_json(FileStore::kActivitiesStreams, 7, nested);
  EXPECT_EQ(read_file_text(nested_path),
            "{\n  \"m\": [\n    1,\n    {\n      \"c\": 3,\n      \"d\": 2\n    }\n  ],\n"
            "  \"z\": {\n    \"x\": {},\n    \"y\": []\n  }\n}");
  // Read back in the stored (sorted) member order.
  EXPECT_EQ(store_.read_json(nested_path), json_read::parse(R"({"m": [1, {"c": 3, "d": 2}], "z": {"x": {}, "y": []}})"));
}

TEST_F(FileStoreTest, EveryWriteMakesANewFile) {
  const Json payload = {{"id", 123}, {"name", "Col"}};
  const std::string first = store_.write_json(FileStore::kRoutesStreams, 123, payload);
  const std::string second = store_.write_json(FileStore::kRoutesStreams, 123, payload);
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file_text(first), read_file_text(second));
  // The 32 lowercase hex digits after the id are what put two writes of equal payloads in
  // different files.
  const std::regex name(R"(123-[0-9a-f]{32}\.json)");
  for (const auto& path : {first, second}) {
    EXPECT_EQ(fs::path(path).parent_path(), root_ / "strava" / "routes" / "streams");
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), name)) << path;
  }
}

TEST_F(FileStoreTest, RelativeStorageGivesRelativePaths) {
  fs::current_path(root_);
  // "./cloud_data" is normalised to "cloud_data/strava", and the paths returned stay relative.
  const FileStore relative("./cloud_data", "strava");
  EXPECT_EQ(relative.base_dir(), "cloud_data/strava");
  const std::string path = relative.write_json(FileStore::kRoutesStreams, 123, Json::array());
  EXPECT_EQ(path.rfind("cloud_data/strava/routes/streams/123-", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 5), ".json");
  EXPECT_EQ(relative.read_json(path), Json::array());
  // A trailing slash and an inner "." are dropped as well. The one-argument form adds no further
  // directory.
  EXPECT_EQ(FileStore("./data/./strava/").base_dir(), "data/strava");
}

TEST_F(FileStoreTest, ReadJsonCases) {
  // An empty path and an empty optional both mean nothing is stored; neither is an error.
  EXPECT_FALSE(store_.read_json(std::string()).has_value());
  EXPECT_FALSE(store_.read_json(std::optional<std::string>{}).has_value());

  const std::string path = store_.write_json(FileStore::kActivitiesSummary, 9, Json{{"k", 1}});
  EXPECT_EQ(store_.read_json(std::optional<std::string>(path)), (Json{{"k", 1}}));
  fs::remove(path);
  // A file removed after writing also reads as nullopt.
  EXPECT_FALSE(store_.read_json(path).has_value());

  const auto scalar = root_ / "scalar.json";
  // Blanks around a value are allowed, and a number above the int64 range is kept as an unsigned
  // 64-bit value.
  std::ofstream(scalar) << "  12345678901234567890 ";
  EXPECT_EQ(store_.read_json(scalar.string()), Json(12345678901234567890ull));

  const auto broken = root_ / "broken.json";
  std::ofstream(broken) << "{\"a\": ";
  EXPECT_THROW(store_.read_json(broken.string()), json_read::ParseError);
  const auto latin1 = root_ / "latin1.json";
  std::ofstream(latin1) << "\"\xe9\"";
  // A lone byte that is not valid UTF-8 inside a string is a ParseError, the same as truncated
  // text.
  EXPECT_THROW(store_.read_json(latin1.string()), json_read::ParseError);
}

TEST_F(FileStoreTest, DirectoriesAndCategories) {
  const FileStore deep((root_ / "a" / "b").string(), "strava");
  // Calling ensure_directories twice is harmless.
  deep.ensure_directories();
  deep.ensure_directories();
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "strava"));

  // A category must be one of the constants, so a path that leaves the root and a bare "routes"
  // are both refused.
  EXPECT_THROW(store_.write_json("routes/../../escape", 1, Json::object()), std::invalid_argument);
  EXPECT_THROW(store_.write_json("routes", 1, Json::object()), std::invalid_argument);
  // Text ids must be plain decimal digits. Empty, a lone dash, a path, a fraction and letters are
  // all refused.
  for (const char* id : {"", "-", "12/../3", "1.5", "abc"}) {
    EXPECT_THROW(store_.write_json(FileStore::kRoutesSummary, std::string_view(id), Json::object()),
                 std::invalid_argument)
        << id;
  }
  // The largest uint64 value is accepted as text and starts the file name.
  const std::string text_id = store_.write_json(FileStore::kRoutesSummary, std::string_view("18446744073709551615"), Json(1));
  EXPECT_EQ(fs::path(text_id).filename().string().rfind("18446744073709551615-", 0), 0u);
  EXPECT_EQ(store_.read_json(text_id), Json(1));

  // sync_meta_path creates the sync_meta directory but not the file it names.
  const std::string meta = store_.sync_meta_path("user-1", "routes");
  EXPECT_EQ(fs::path(meta), root_ / "strava" / "sync_meta" / "user-1_routes.json");
  EXPECT_TRUE(fs::is_directory(root_ / "strava" / "sync_meta"));
  EXPECT_FALSE(fs::exists(meta));
}

}  // namespace
}  // namespace korvane
