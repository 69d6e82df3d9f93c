// The file work under backups, restores and exports: complete-line copies of logs being
// written, new files that never replace anything, and the output folder rules.
#include "backup/file_copy.hpp"

#include "backup/backup_fixture.hpp"
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::TempFolder;
using testing::write_text;

// Each case pairs a log with what its copy must hold: everything up to and including the last
// newline. A trailing line with no newline is dropped, and a log with no newline at all gives an
// empty copy. The returned digest describes the copied bytes, not the source, and the copy is
// created with mode 0600.
TEST(BackupFileCopy, RideLogsAreCopiedUpToTheirLastCompleteLine) {
  // A 70000-byte line plus its newline, and the 200000-byte tail below, are the lengths the case
  // names call longer than a scan block. The expected copies therefore hold only if the last
  // newline is found however far back it lies.
  const std::string big_line = std::string(70000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string log;
    std::string copied;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"complete", "{\"a\": 1}\n{\"b\": 2}\n", "{\"a\": 1}\n{\"b\": 2}\n"},
      {"torn last line", "{\"a\": 1}\n{\"b\": 2}\n{\"t_ms\": 9, \"wall", "{\"a\": 1}\n{\"b\": 2}\n"},
      {"only a torn line", "{\"t_ms\": 9", ""},
      {"torn line longer than a scan block", "{\"a\": 1}\n" + std::string(200000, 'y'), "{\"a\": 1}\n"},
      {"lines longer than a scan block", big_line + big_line + "{\"c\"", big_line + big_line},
  };
  TempFolder dir;
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own source and target names, because copies never replace an existing
    // file and a reused target would throw. n is bumped only on the target line, so both names
    // share one index.
    const auto from = dir.path() / ("log" + std::to_string(n) + ".jsonl");
    const auto to = dir.path() / ("copy" + std::to_string(n++) + ".jsonl");
    write_text(from, c.log);
    const auto digest = copy_complete_lines(from, to);
    ASSERT_TRUE(digest.has_value()) << c.name;
    EXPECT_EQ(read_file_text(to), c.copied) << c.name;
    // FileDigest pairs a byte count with a hex SHA-256. In the torn-last-line case the copy is two
    // 9-byte lines, so the expected size is 18.
    EXPECT_EQ(*digest, (FileDigest{c.copied.size(), crypto::sha256_hex(c.copied)})) << c.name;
    EXPECT_EQ(mode_of(to), 0600u) << c.name;
  }
}

// Targets are created only if nothing, not even a symlink, occupies the name. A clash raises
// std::system_error and leaves both files untouched. A symlink source raises std::runtime_error. A
// source that does not exist returns an empty optional.
TEST(BackupFileCopy, CopiesNeverReplaceAFileAndAGoneSourceGivesNothing) {
  TempFolder dir;
  write_text(dir.path() / "a.json", "{\"x\": 1}");
  write_text(dir.path() / "taken.json", "keep me");
  const auto copied = copy_to_new_file(dir.path() / "a.json", dir.path() / "b.json");
  ASSERT_TRUE(copied.has_value());
  // 8 is the length of {"x": 1}. The returned digest must also equal what digest_file computes
  // from the written copy.
  EXPECT_EQ(*copied, (FileDigest{8, crypto::sha256_hex("{\"x\": 1}")}));
  EXPECT_EQ(*copied, digest_file(dir.path() / "b.json"));

  EXPECT_THROW(copy_to_new_file(dir.path() / "a.json", dir.path() / "taken.json"), std::system_error);
  // write_new_file keeps the same rule as copy_to_new_file: an existing target throws rather than
  // being truncated.
  EXPECT_THROW(write_new_file(dir.path() / "taken.json", "x"), std::system_error);
  EXPECT_EQ(read_file_text(dir.path() / "taken.json"), "keep me");
  // A link in the target's place is not followed.
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", dir.path() / "link.json");
  EXPECT_THROW(copy_to_new_file(dir.path() / "a.json", dir.path() / "link.json"), std::system_error);
  // The link points at a name that does not exist, so if the copy had followed it, elsewhere.json
  // would now exist.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.json"));
  // A link as the source is refused, not followed.
  std::filesystem::create_symlink(dir.path() / "a.json", dir.path() / "source-link.json");
  // Source links raise std::runtime_error rather than std::system_error, and digest_file refuses
  // them in the same way.
  EXPECT_THROW(copy_to_new_file(dir.path() / "source-link.json", dir.path() / "c.json"), std::runtime_error);
  EXPECT_THROW(digest_file(dir.path() / "source-link.json"), std::runtime_error);

  // A vanished source is an expected outcome for both copy functions: no value and no exception.
  // The check on d.json shows that no target was created before the source was found missing.
  EXPECT_FALSE(copy_to_new_file(dir.path() / "gone.json", dir.path() / "d.json").has_value());
  EXPECT_FALSE(copy_complete_lines(dir.path() / "gone.jsonl", dir.path() / "d.jsonl").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "d.json"));
}

// NewFile gathers several writes into one file, and close returns the digest over all of them. Any
// write after close throws std::logic_error.
TEST(BackupFileCopy, NewFilesWrittenInPiecesCarryTheirDigest) {
  TempFolder dir;
  NewFile file(dir.path() / "rows.json");
  file.write("[\n  {\"a\": 1}");
  file.write(",\n  {\"b\": 2}\n]\n");
  const auto digest = file.close();
  const std::string text = "[\n  {\"a\": 1},\n  {\"b\": 2}\n]\n";
  EXPECT_EQ(read_file_text(dir.path() / "rows.json"), text);
  EXPECT_EQ(digest, (FileDigest{text.size(), crypto::sha256_hex(text)}));
  EXPECT_THROW(file.write("more"), std::logic_error);
}

// The second call replaces the content whole. A tree holding one entry shows that no temporary
// sibling remains, and the replaced file keeps mode 0600.
TEST(BackupFileCopy, AtomicWritesReplaceWholeAndLeaveNoTemporaryFile) {
  TempFolder dir;
  write_file_atomically(dir.path() / "manifest.json", "first");
  write_file_atomically(dir.path() / "manifest.json", "second");
  EXPECT_EQ(read_file_text(dir.path() / "manifest.json"), "second");
  EXPECT_EQ(testing::tree(dir.path()).size(), 1u);
  EXPECT_EQ(mode_of(dir.path() / "manifest.json"), 0600u);
}

// prepare_output_directory returns true when it created the folder and false when it reused an
// empty one. A folder with something in it, or a file in its place, throws std::runtime_error
// whose message starts with the caller's label.
TEST(BackupFileCopy, OutputFoldersMustBeMissingOrEmpty) {
  TempFolder dir;
  const auto fresh = dir.path() / "a" / "b" / "out";
  EXPECT_TRUE(prepare_output_directory(fresh, "the backup folder"));
  EXPECT_EQ(mode_of(fresh), 0700u);
  // Missing parents are created as well, and are owner-only too, not just the leaf.
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_FALSE(prepare_output_directory(fresh, "the backup folder")) << "an empty folder is used";

  write_text(fresh / "x", "1");
  try {
    prepare_output_directory(fresh, "the backup folder");
    FAIL() << "a folder with a file in it was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "the backup folder " + fresh.string() + " is not empty");
  }
  try {
    prepare_output_directory(fresh / "x", "the export folder");
    FAIL() << "a file was taken for a folder";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "the export folder " + (fresh / "x").string() + " is not a folder");
  }

  // What a failed run wrote goes: the folder it made, or what it put into a given one.
  discard_output(fresh, false);
  // With false the folder stays and only its contents, here the file x, are removed. The following
  // call with true removes the folder itself.
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  EXPECT_TRUE(std::filesystem::is_empty(fresh));
  discard_output(fresh, true);
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// Paths are compared by whole components after resolving dots. So data-backup is outside data even
// though it shares the prefix, a path that climbs out through .. is outside, storage counts as
// within itself, and a parent is never within its child.
TEST(BackupFileCopy, LiesWithinComparesWholePathParts) {
  TempFolder dir;
  const auto storage = dir.path() / "data";
  std::filesystem::create_directories(storage);
  EXPECT_TRUE(lies_within(storage / "backup", storage));
  EXPECT_TRUE(lies_within(storage, storage));
  EXPECT_TRUE(lies_within(storage / "x" / ".." / "y", storage));
  EXPECT_FALSE(lies_within(dir.path() / "data-backup", storage));
  EXPECT_FALSE(lies_within(storage / ".." / "other", storage));
  EXPECT_FALSE(lies_within(dir.path(), storage));
  // Through a link to the storage directory.
  std::filesystem::create_directory_symlink(storage, dir.path() / "alias");
  // backup does not exist under the link, yet the path still counts as inside storage once the
  // link is followed.
  EXPECT_TRUE(lies_within(dir.path() / "alias" / "backup", storage));
}

}  // namespace
}  // namespace korvane::backup
