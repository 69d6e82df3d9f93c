/*
 * Checks that a manifest written by manifest_text is read back unchanged by parse_manifest, and
 * that parse_manifest rejects every text it would not write by throwing ManifestError with a
 * specific message. sample supplies a backup-format manifest with a database entry, two files and
 * one missing-file record, which both the round-trip and the rejection tests build on.
 * write_manifest and read_manifest do the same through a folder's manifest.json, and
 * is_safe_relative_path is checked against the kinds of path the parser refuses.
 */
#include "backup/manifest.hpp"

#include "backup/backup_fixture.hpp"

#include <gtest/gtest.h>

namespace korvane::backup {
namespace {

Manifest sample() {
  Manifest manifest;
  manifest.format = std::string(kBackupFormat);
  manifest.created_at = "2026-03-01T10:00:00.5+00:00";
  manifest.storage_dir = "./cloud_data";
  manifest.database = ManifestFile{"database.sqlite3", 4096, std::string(64, 'a')};
  manifest.files = {{"storage/rides/r1.jsonl", 120, std::string(64, 'b')},
                    {"storage/feedback/feedback-2026-03-01T10-00-00-\xc3\xa9.json", 0, std::string(64, 'c')}};
  // A missing record holds a stored path, a table name, a row id and a column name, in the order
  // the export test also uses.
  manifest.missing = {{"cloud_data/strava/routes/streams/1-ab.json", "routes", "route-1", "streams_file_path"}};
  return manifest;
}

TEST(BackupManifest, ReadsBackWhatItWrites) {
  const Manifest manifest = sample();
  const std::string text = manifest_text(manifest);
  // One entry per line, ASCII only.
  EXPECT_NE(text.find("\n    {\"path\": \"storage/rides/r1.jsonl\", \"size\": 120, \"sha256\": \"bbbb"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);
  const Manifest read = parse_manifest(text);
  EXPECT_EQ(read.format, manifest.format);
  EXPECT_EQ(read.created_at, manifest.created_at);
  EXPECT_EQ(read.storage_dir, manifest.storage_dir);
  // sample sets no user_id, so it reads back as nullopt rather than as an empty string.
  EXPECT_EQ(read.user_id, std::nullopt);
  EXPECT_EQ(read.database, manifest.database);
  EXPECT_EQ(read.files, manifest.files);
  EXPECT_EQ(read.missing, manifest.missing);

  // An export-format manifest with only format, created_at and user_id round-trips with no
  // database, no storage_dir and an empty files list.
  Manifest empty;
  empty.format = std::string(kExportFormat);
  empty.created_at = "2026-03-01T10:00:00+00:00";
  empty.user_id = "user-1";
  const Manifest read_empty = parse_manifest(manifest_text(empty));
  EXPECT_EQ(read_empty.user_id, "user-1");
  EXPECT_FALSE(read_empty.database.has_value());
  EXPECT_FALSE(read_empty.storage_dir.has_value());
  EXPECT_TRUE(read_empty.files.empty());
}

TEST(BackupManifest, RefusesWhatItDidNotWrite) {
  const std::string good = manifest_text(sample());
  // replaced edits the first match in the good text and flags any anchor it cannot find, so a
  // layout change in manifest_text cannot quietly turn a case into one that tests nothing.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // This is the digest of r1.jsonl. The bad-digest case swaps its last letter for an uppercase
  // one, so uppercase hex is refused.
  const std::string digest(64, 'b');
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each message only has to appear within what(), so only its distinctive part is pinned. The
  // path-twice case names the second file in its escaped form, because that is how the name
  // appears in the written text.
  const Case cases[] = {
      {"not JSON", "{\"format\": ", "the manifest is not JSON"},
      {"a list", "[]", "the manifest is not an object"},
      {"another format", replaced(std::string(kBackupFormat), "tar"), "is not one this server writes"},
      {"another version", replaced("\"version\": 1", "\"version\": 2"), "version 2 is not one this server reads"},
      {"an absolute path", replaced("storage/rides/r1.jsonl", "/etc/passwd"), "unsafe path: /etc/passwd"},
      {"a path that climbs", replaced("storage/rides/r1.jsonl", "storage/../../x"), "unsafe path"},
      {"an empty part", replaced("storage/rides/r1.jsonl", "storage//x"), "unsafe path"},
      {"a bad digest", replaced(digest, std::string(63, 'b') + "B"), "has no valid sha256"},
      {"a negative size", replaced("\"size\": 120", "\"size\": -1"), "has no valid size"},
      {"a fractional size", replaced("\"size\": 120", "\"size\": 1.5"), "has no valid size"},
      {"a member more", replaced("\"size\": 120,", "\"size\": 120, \"mode\": 1,"), "exactly path, size and sha256"},
      {"a path twice", replaced("storage/feedback/feedback-2026-03-01T10-00-00-\\u00e9.json", "storage/rides/r1.jsonl"),
       "lists storage/rides/r1.jsonl twice"},
      {"an unknown member", replaced("\"version\": 1", "\"version\": 1, \"extra\": true"),
       "member \"extra\" is not valid"},
      {"a repeated member", replaced("\"version\": 1", "\"version\": 1, \"version\": 1"), "appears twice"},
      {"a nested list", replaced("\"size\": 120", "\"size\": [120]"), "an entry of \"files\" holds a list"},
      {"a nested object", replaced("\"size\": 120", "\"size\": {}"), "an entry of \"files\" holds an object"},
      {"files as an object", replaced("\"files\": [", "\"files\": {\"a\": ["), "is not an object"},
      {"no created_at", replaced("\"created_at\": \"2026-03-01T10:00:00.5+00:00\"", "\"created_at\": \"\""),
       "has no created_at"},
  };
  // A case that parses is recorded and the loop continues. Any exception other than ManifestError
  // escapes the try and fails the test.
  for (const auto& c : cases) {
    try {
      parse_manifest(c.text);
      ADD_FAILURE() << c.name << " was read";
    } catch (const ManifestError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
  }
}

// A folder with no manifest.json is refused with a message naming the folder. Once a manifest is
// written, its file list reads back.
TEST(BackupManifest, AFolderWithoutOneIsNotACompleteBackup) {
  testing::TempFolder dir;
  try {
    read_manifest(dir.path());
    FAIL() << "a folder without a manifest was read";
  } catch (const ManifestError& error) {
    EXPECT_EQ(std::string(error.what()),
              dir.path().string() + " has no manifest.json: not a complete backup (a run that failed or is still running)");
  }
  write_manifest(dir.path(), sample());
  EXPECT_EQ(read_manifest(dir.path()).files, sample().files);
  EXPECT_TRUE(is_safe_relative_path("storage/a/b.json"));
  // The rejected inputs are an empty path, a leading or trailing slash, a . part and any .. part.
  // The two lines after add an embedded NUL and a 5000-character path.
  for (const char* unsafe : {"", "/a", "a/", "./a", "a/./b", "..", "a/../b"}) EXPECT_FALSE(is_safe_relative_path(unsafe));
  EXPECT_FALSE(is_safe_relative_path(std::string("a\0b", 3)));
  EXPECT_FALSE(is_safe_relative_path(std::string(5000, 'a')));
}

}  // namespace
}  // namespace korvane::backup
