// Feedback files: every feedback submission is one JSON file in `<storage_dir>/feedback`;
// the database keeps no copy. This module is the only code that names, writes, finds,
// rewrites or deletes them.
//  - Name: "feedback-" + the UTC submission time as "%Y-%m-%dT%H-%M-%S" + "-" + the first 8
//    characters of the feedback id + ".json". Readers match `feedback-*.json` directly in
//    the directory (never in subdirectories); any other name is never read, rewritten or
//    deleted.
//  - Text: one JSON object, indented by two blanks, ": " between key and value, non-ASCII
//    characters as \u escapes, no line break after the closing brace. A new file has the
//    members of `Feedback` in declaration order; a rewrite keeps the order it read.
//  - A new file never replaces an existing one: it is created exclusively, and when the
//    name is taken (two submissions in the same second whose ids share their first 8
//    characters) the id part of the name grows to the whole id (then the whole id and
//    "-2", "-3", ...). Readers only match the pattern, so the longer names are found too.
//  - A rewrite writes a temporary file beside the original (".<name>.<32 hex>.tmp", which
//    the pattern never matches) and renames it over the original, so readers see the old
//    or the new text, never a mix; the temporary file is removed whatever happens.
//  - Readers skip files that cannot be read, are not UTF-8 JSON, or are not JSON objects.
//    A missing directory holds no files. Other file-system errors reach the caller as
//    std::system_error / std::filesystem::filesystem_error.
#pragma once

#include "common/iso_time.hpp"
#include "common/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::feedback_files {

inline constexpr std::string_view kDirectoryName = "feedback";
inline constexpr std::size_t kNameIdChars = 8;

// A rewrite found a file whose content is not a JSON object.
class FeedbackFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The content of a new file, members in file order. Texts arrive already cleaned.
struct Feedback {
  std::string feedback_id;             // a random UUID
  UtcTime submitted_at{};              // written as ISO 8601 with "+00:00"
  std::string app_version;
  std::string machine_id;
  std::string user_id;
  std::optional<std::string> email;    // null when none
  std::string message;
  std::optional<std::string> route_id; // null when none
};

// `storage_dir` joined with "feedback" (a relative storage directory stays relative).
std::string directory(std::string_view storage_dir);

// "feedback-2024-05-01T07-08-09-<id_part>.json".
std::string file_name(UtcTime submitted_at, std::string_view id_part);
// Whether a bare file name matches `feedback-*.json`.
bool is_feedback_file_name(std::string_view name);

Json document(const Feedback& feedback);   // the members in file order
std::string file_text(const Json& content); // the file's exact text

// Creates the directory when missing and writes a new file (never replacing one); returns
// its path. Throws std::invalid_argument for an id that is empty or holds anything but
// letters, digits and hyphens (it becomes part of the name), std::system_error when the
// file cannot be created or written (a partly written file is removed again).
std::string write_feedback_file(std::string_view storage_dir, const Feedback& feedback);

struct FoundFile {
  std::string path;  // directory(storage_dir) joined with the file name
  Json content;      // the object as read, member order kept
};

// The user's files: those whose content is an object with a text `user_id` equal to
// `user_id`, in ascending path order. Reads every file: the server finds a user's files
// through the index of file names by user kept in the database (client/feedback_index).
std::vector<FoundFile> find_user_feedback_files(std::string_view storage_dir, std::string_view user_id);

// The bare names of every `feedback-*.json` regular file directly in the directory, in
// ascending order (none without the directory). Reads no file.
std::vector<std::string> list_file_names(std::string_view storage_dir);
// The text `user_id` of one file's content; no value when the file cannot be read or
// parsed or names no user.
std::optional<std::string> read_user_id(const std::string& path);
// How many feedback files this process has read (every reader counts), for tests that
// hold a lookup to reading none.
std::uint64_t files_read();

// Moves one file from an account that was merged away to the surviving account: a
// `user_id` equal to `source_user_id` becomes `target_user_id`, and a text `route_id` that
// is a key of `route_id_remap` becomes the mapped id. A file whose `user_id` is neither
// account is left alone, as is a file that needs no change. Returns whether the file was
// rewritten. Throws std::invalid_argument for a name outside the pattern, std::system_error
// when the file cannot be read or written, json_read::ParseError when it is not UTF-8 JSON
// and FeedbackFileError "feedback payload is not an object".
bool rewrite_feedback_file(const std::string& path, std::string_view source_user_id, std::string_view target_user_id,
                           const std::map<std::string, std::string>& route_id_remap);

struct DeleteResult {
  std::vector<std::string> deleted;                          // ascending path order
  std::vector<std::pair<std::string, std::string>> failures; // path, error text
};

// Deletes the user's files (as found above). A file that is already gone counts as
// deleted; a failure is recorded and the others are still deleted.
DeleteResult delete_user_feedback_files(std::string_view storage_dir, std::string_view user_id);

}  // namespace korvane::feedback_files
