/*
 * Tests for feedback files, each stored as one JSON object per file in a "feedback" subdirectory
 * of a storage path. write_feedback_file builds a new file name from the submission time and the
 * id, and writes the members in a fixed order. find_user_feedback_files and
 * delete_user_feedback_files scan only that directory. They consider only names accepted by
 * is_feedback_file_name and only top-level objects whose user_id string matches.
 * rewrite_feedback_file changes a file's user_id and remaps its route_id in place. Every test
 * starts from an empty temporary root of its own, which is removed again afterwards.
 */
#include "storage/feedback_files.hpp"
#include "support/file_text.hpp"

#include "common/json_read.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::feedback_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes the bytes as given, in binary mode, truncating any existing file, so tests can plant
// hand-made or malformed files. The parent directory must already exist.
void put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Builds a UTC time on one fixed day. at(7, 8, 9, 250000) is 07:08:09.250000, which the writer
// prints with six fractional digits; at(23, 0, 5) has no microseconds and prints with no fraction.
UtcTime at(int hour, int minute, int second, int micros = 0) {
  using namespace std::chrono;
  return sys_days{2024y / May / 1} + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
}

// A complete submission whose message holds a non-ASCII character and a line feed, so the tests
// see both escaped. email starts empty and route_id is set.
Feedback sample(std::string id, std::string user = "user-1") {
  Feedback feedback;
  feedback.feedback_id = std::move(id);
  feedback.submitted_at = at(7, 8, 9, 250000);
  feedback.app_version = "1.4.0";
  feedback.machine_id = "machine-1";
  feedback.user_id = std::move(user);
  feedback.email = std::nullopt;
  feedback.message = "Caf\xc3\xa9 climb\nfelt too steep";
  feedback.route_id = "route-1";
  return feedback;
}

class FeedbackFilesTest : public ::testing::Test {
 protected:
  // Removing first clears anything left by an earlier run that stopped before TearDown.
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The subdirectory that all the feedback functions use under the storage path.
  fs::path dir() const { return root_ / "feedback"; }
  // Sorted because directory_iterator gives no fixed order. Throws if dir() does not exist yet.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The process id and test name keep concurrent runs and separate tests out of each other's
  // directories. root_ is declared before storage_, so it is initialised first.
  const fs::path root_ = fs::temp_directory_path() /
                         ("kv_feedback_" + std::to_string(::getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const std::string storage_ = root_.string();
};

TEST_F(FeedbackFilesTest, NewFileHasTheExactNameAndText) {
  // The name is "feedback-", then the time with dashes in place of colons, then the first 8
  // characters of the id, then ".json". For example, "0f1e2d3c-aaaa-..." written at 07:08:09 gives
  // "...T07-08-09-0f1e2d3c.json".
  Feedback feedback = sample("0f1e2d3c-aaaa-4bbb-8ccc-123456789abc");
  feedback.email = "ann@example.com";
  const std::string path = write_feedback_file(storage_ + "/data", feedback);  // parents are created
  EXPECT_EQ(path, storage_ + "/data/feedback/feedback-2024-05-01T07-08-09-0f1e2d3c.json");
  EXPECT_EQ(read_file_text(path),
            "{\n"
            "  \"feedback_id\": \"0f1e2d3c-aaaa-4bbb-8ccc-123456789abc\",\n"
            "  \"submitted_at\": \"2024-05-01T07:08:09.250000+00:00\",\n"
            "  \"app_version\": \"1.4.0\",\n"
            "  \"machine_id\": \"machine-1\",\n"
            "  \"user_id\": \"user-1\",\n"
            "  \"email\": \"ann@example.com\",\n"
            "  \"message\": \"Caf\\u00e9 climb\\nfelt too steep\",\n"
            "  \"route_id\": \"route-1\"\n"
            "}");

  // Empty optionals are written as null rather than left out, and a time with no microseconds
  // loses its fraction.
  feedback.feedback_id = "9a8b7c6d-0000-4000-8000-000000000000";
  feedback.submitted_at = at(23, 0, 5);
  feedback.email = std::nullopt;
  feedback.route_id = std::nullopt;
  const std::string second = write_feedback_file(storage_ + "/data", feedback);
  EXPECT_EQ(fs::path(second).filename(), "feedback-2024-05-01T23-00-05-9a8b7c6d.json");
  const std::string text = read_file_text(second);
  EXPECT_NE(text.find("\"submitted_at\": \"2024-05-01T23:00:05+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"email\": null,\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"route_id\": null\n}"));
}

// Ids with a slash or a dot are refused with invalid_argument, and so is the empty id.
TEST_F(FeedbackFilesTest, IdsUnfitForANameAreRefused) {
  for (const char* id : {"", "../../etc", "a/b", "a.b"}) {
    EXPECT_THROW(write_feedback_file(storage_, sample(id)), std::invalid_argument) << id;
  }
}

// Two submissions in the same second whose ids share their first 8 characters must both
// survive: the second gets the whole id as its name part, a repeat of the same id a number.
TEST_F(FeedbackFilesTest, CollidingNamesNeverOverwrite) {
  // Both ids begin with "abcdef12", so their 8-character name parts would be equal.
  const std::string first_id = "abcdef12-1111-4111-8111-111111111111";
  const std::string second_id = "abcdef12-2222-4222-8222-222222222222";
  Feedback first = sample(first_id, "user-1");
  Feedback second = sample(second_id, "user-2");
  // 300 ms later still falls within 07:08:09, so the time part of both names is the same too.
  second.submitted_at = first.submitted_at + 300ms;  // the same second
  second.message = "second";

  const std::string first_path = write_feedback_file(storage_, first);
  const std::string first_text = read_file_text(first_path);
  const std::string second_path = write_feedback_file(storage_, second);
  // Writing the same feedback again must not replace the second file.
  const std::string again_path = write_feedback_file(storage_, second);

  // The full-id name goes to the second write and the "-2" name to the repeat. "-2.json" sorts
  // first because '-' comes before '.'.
  EXPECT_EQ(names(), (std::vector<std::string>{"feedback-2024-05-01T07-08-09-" + second_id + "-2.json",
                                               "feedback-2024-05-01T07-08-09-" + second_id + ".json",
                                               "feedback-2024-05-01T07-08-09-abcdef12.json"}));
  EXPECT_EQ(fs::path(first_path).filename(), "feedback-2024-05-01T07-08-09-abcdef12.json");
  EXPECT_EQ(read_file_text(first_path), first_text);  // untouched
  EXPECT_EQ(json_read::parse(read_file_text(second_path)).at("message"), "second");
  EXPECT_NE(again_path, second_path);

  // Readers find every one of them.
  EXPECT_EQ(find_user_feedback_files(storage_, "user-1").size(), 1u);
  // user-2 owns both the full-id file and its "-2" copy, and both are found.
  EXPECT_EQ(find_user_feedback_files(storage_, "user-2").size(), 2u);
}

// A name must start with "feedback-" and end with ".json", in exactly that case, with anything
// (even nothing) between. A leading dot or any text after ".json" fails the match.
TEST_F(FeedbackFilesTest, FileNamePattern) {
  const struct {
    const char* name;
    bool matches;
  } cases[] = {
      {"feedback-2024-05-01T07-08-09-abcdef12.json", true},
      {"feedback-.json", true},
      {"feedback-x.json", true},
      {"feedback.json", false},
      {"feedback-x.json.tmp", false},
      {".feedback-x.json.0123.tmp", false},
      {"Feedback-x.json", false},
      {"feedback-x.JSON", false},
      {"notes.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_feedback_file_name(c.name), c.matches) << c.name;
}

// Besides the two written files, lookalikes are planted that must each be skipped for one reason:
// a top-level list, broken JSON, an invalid UTF-8 byte, a numeric user_id, a wrong prefix or
// extension, a file in a subdirectory, and a directory with a matching name.
TEST_F(FeedbackFilesTest, FindingSkipsWhatIsNotAUsersFeedbackFile) {
  // With no feedback directory at all, the result is empty rather than an error.
  EXPECT_TRUE(find_user_feedback_files(storage_, "user-1").empty());  // no directory yet

  const std::string own = write_feedback_file(storage_, sample("11111111-0000-4000-8000-000000000000", "user-1"));
  write_feedback_file(storage_, sample("22222222-0000-4000-8000-000000000000", "user-2"));
  const std::string user_json = R"({"user_id": "user-1", "message": "hi"})";
  put(dir() / "feedback-list.json", R"([{"user_id": "user-1"}])");
  put(dir() / "feedback-broken.json", R"({"user_id": "user-1", )");
  put(dir() / "feedback-latin1.json", "{\"user_id\": \"user-1\", \"message\": \"caf\xe9\"}");
  put(dir() / "feedback-number-id.json", R"({"user_id": 1})");
  put(dir() / "other-user1.json", user_json);
  put(dir() / "feedback-user1.txt", user_json);
  fs::create_directories(dir() / "sub");
  put(dir() / "sub" / "feedback-nested.json", user_json);
  fs::create_directories(dir() / "feedback-dir.json");
  // A file written by hand, with a matching name and user, still counts.
  put(dir() / "feedback-hand-written.json", user_json);

  const auto found = find_user_feedback_files(storage_, "user-1");
  // Only user-1's written file and the hand-written one pass. Here they come back in file-name
  // order, since '2' sorts before 'h'.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, storage_ + "/feedback/feedback-2024-05-01T07-08-09-11111111.json");
  EXPECT_EQ(found[0].path, own);
  EXPECT_EQ(found[1].path, storage_ + "/feedback/feedback-hand-written.json");
  EXPECT_EQ(found[1].content.at("message"), "hi");
  // Content keeps the file's member order. If the members were sorted, "app_version" would come
  // first.
  EXPECT_EQ(found[0].content.begin().key(), "feedback_id");  // read in file order
}

TEST_F(FeedbackFilesTest, RewriteKeepsMemberOrderAndFormat) {
  fs::create_directories(dir());
  const fs::path source_file = dir() / "feedback-a.json";
  put(source_file, R"({"zeta": 1, "user_id": "source", "route_id": "old-route", "message": "Caf\u00e9", "alpha": [1.5, {}]})");
  const fs::path route_only = dir() / "feedback-b.json";
  put(route_only, R"({"user_id": "target", "route_id": "old-route"})");
  const fs::path third = dir() / "feedback-c.json";
  const std::string third_text = R"({"user_id": "someone-else", "route_id": "old-route"})";
  put(third, third_text);
  const fs::path unchanged = dir() / "feedback-d.json";
  const std::string unchanged_text = R"({"user_id": "target", "route_id": "kept"})";
  put(unchanged, unchanged_text);
  // Route ids not in the map, such as "kept", are left alone.
  const std::map<std::string, std::string> remap = {{"old-route", "new-route"}};

  EXPECT_TRUE(rewrite_feedback_file(source_file.string(), "source", "target", remap));
  EXPECT_EQ(read_file_text(source_file),
            "{\n  \"zeta\": 1,\n  \"user_id\": \"target\",\n  \"route_id\": \"new-route\",\n"
            "  \"message\": \"Caf\\u00e9\",\n  \"alpha\": [\n    1.5,\n    {}\n  ]\n}");
  // This file is already owned by the target, yet it still changes because its route_id is
  // remapped.
  EXPECT_TRUE(rewrite_feedback_file(route_only.string(), "source", "target", remap));
  EXPECT_EQ(read_file_text(route_only), "{\n  \"user_id\": \"target\",\n  \"route_id\": \"new-route\"\n}");
  // Another user's file is left byte for byte, even though its route matches the map.
  EXPECT_FALSE(rewrite_feedback_file(third.string(), "source", "target", remap));
  EXPECT_EQ(read_file_text(third), third_text);
  // The owner is already the target and the route is not mapped, so there is nothing to change:
  // false, and no write.
  EXPECT_FALSE(rewrite_feedback_file(unchanged.string(), "source", "target", remap));
  EXPECT_EQ(read_file_text(unchanged), unchanged_text);
  // Running again changes nothing more.
  EXPECT_FALSE(rewrite_feedback_file(source_file.string(), "source", "target", remap));

  // No temporary file is left behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"feedback-a.json", "feedback-b.json", "feedback-c.json",
                                               "feedback-d.json"}));
}

TEST_F(FeedbackFilesTest, RewriteErrors) {
  fs::create_directories(dir());
  // Each kind of bad input below gets its own exception type.
  put(dir() / "feedback-list.json", R"(["source"])");
  put(dir() / "feedback-broken.json", "{");
  put(dir() / "notes.json", R"({"user_id": "source"})");
  try {
    // A top-level list throws FeedbackFileError with a fixed message.
    rewrite_feedback_file((dir() / "feedback-list.json").string(), "source", "target", {});
    ADD_FAILURE() << "accepted a list";
  } catch (const FeedbackFileError& error) {
    EXPECT_STREQ(error.what(), "feedback payload is not an object");
  }
  EXPECT_THROW(rewrite_feedback_file((dir() / "feedback-broken.json").string(), "source", "target", {}),
               json_read::ParseError);
  // A missing file surfaces as std::system_error.
  EXPECT_THROW(rewrite_feedback_file((dir() / "feedback-missing.json").string(), "source", "target", {}),
               std::system_error);
  // A name outside the feedback pattern is refused even though its user_id matches, and the file
  // keeps its text.
  EXPECT_THROW(rewrite_feedback_file((dir() / "notes.json").string(), "source", "target", {}), std::invalid_argument);
  EXPECT_EQ(read_file_text(dir() / "notes.json"), R"({"user_id": "source"})");
}

TEST_F(FeedbackFilesTest, DeletingRemovesOnlyTheUsersFeedbackFiles) {
  const std::string own = write_feedback_file(storage_, sample("11111111-0000-4000-8000-000000000000", "user-1"));
  const std::string other = write_feedback_file(storage_, sample("22222222-0000-4000-8000-000000000000", "user-2"));
  put(dir() / "notes.json", R"({"user_id": "user-1"})");
  put(dir() / "feedback-list.json", R"([{"user_id": "user-1"}])");

  // Only a feedback-named file holding an object with the user's id is removed. notes.json and the
  // list file survive despite naming the same user.
  const DeleteResult result = delete_user_feedback_files(storage_, "user-1");
  EXPECT_EQ(result.deleted, std::vector<std::string>{own});
  EXPECT_TRUE(result.failures.empty());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(dir() / "notes.json"));
  EXPECT_TRUE(fs::exists(dir() / "feedback-list.json"));
  // A second run finds nothing. A storage path without a feedback directory gives an empty result,
  // not an error.
  EXPECT_TRUE(delete_user_feedback_files(storage_, "user-1").deleted.empty());
  EXPECT_TRUE(delete_user_feedback_files(storage_ + "/nowhere", "user-1").deleted.empty());
}

}  // namespace
}  // namespace korvane::feedback_files
