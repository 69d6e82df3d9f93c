/*
 * Exports one user's data into a new folder. export_user refuses a folder inside the storage
 * directory, begins a read on the session, loads the user row, prepares the folder and runs
 * run_export, which reports five steps in order: account documents, rides with their logs, Strava
 * routes and activities with their documents, feedback files, and the manifest. One ExportWriter
 * serves every step: it writes each JSON document or copied file, records its size and SHA-256 in
 * the manifest and its size in the report, and remembers what it wrote so a file named twice is
 * copied once. If anything throws, the folder is discarded.
 */
#include "backup/user_export.hpp"

#include "backup/file_copy.hpp"
#include "backup/manifest.hpp"
#include "common/crypto.hpp"
#include "common/iso_time.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "storage/feedback_files.hpp"

#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

// Copied files go below this folder under their place in the storage directory.
constexpr std::string_view kFilesFolder = "files";

// The columns of a Strava sign-in that are the user's data; its state, confirmation code
// hash, tokens and session claims are secrets or derived from them and are left out.
constexpr const char* kSignInColumns =
    "request_user_id, status, requester_address, requested_at, expires_at, code_exchanges, wrong_confirmations, "
    "browser_address, target_user_id, athlete_id, athlete_name, athlete_avatar_url, athlete_weight_kg, athlete_ftp, "
    "token_expires_at";

// kLineForm writes one row per line in lists; kDocumentForm indents whole documents by two.
const json_text::Options kLineForm{.spaced = true, .ascii = true};
const json_text::Options kDocumentForm{.indent = 2, .ascii = true};

// `text` with every malformed UTF-8 sequence replaced by U+FFFD (JSON text must be UTF-8).
std::string valid_utf8(std::string_view text) {
  // Valid text is returned as it is, without a byte-by-byte pass.
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A length of 0 marks a malformed sequence at i; one byte becomes U+FFFD and scanning resumes
    // at the next, so each bad byte yields one replacement.
    const std::size_t length = text::sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// Chooses a JSON form from the storage class first, then the declared type: NULL gives null,
// integers give a bool when declared BOOLEAN (nonzero is true), non-finite floats give null since
// JSON has no NaN or Infinity, blobs give base64 text. Text becomes an ISO time for DATETIME,
// parsed JSON for a JSON type or a name ending in _json, and plain UTF-8 text when neither applies
// or parsing fails.
Json column_value(const db::Row& row, int column) {
  // Upper-cased so the declared type matches in any case.
  const std::string type = text::to_upper_ascii(row.declared_type(column));
  const std::string_view name = row.column_name(column);
  switch (row.storage(column)) {
    case db::Row::Storage::Null:
      return nullptr;
    case db::Row::Storage::Integer: {
      const auto value = row.get<std::int64_t>(column);
      if (type == "BOOLEAN") return value != 0;
      return value;
    }
    case db::Row::Storage::Float: {
      const auto value = row.get<double>(column);
      if (!std::isfinite(value)) return nullptr;
      return value;
    }
    case db::Row::Storage::Blob:
      return crypto::base64_encode(row.get<std::string>(column));
    case db::Row::Storage::Text:
      break;
  }
  const auto value = row.get<std::string>(column);
  if (type == "DATETIME") {
    if (const auto time = iso_time::parse_db(value)) return iso_time::format(*time, false);
  }
  if (type == "JSON" || name.ends_with("_json")) {
    if (auto document = json_read::try_parse(value)) return std::move(*document);
  }
  return valid_utf8(value);
}

Json row_object(const db::Row& row) {
  Json out = Json::object();
  // Column names go through valid_utf8 too, since they become JSON keys.
  for (int column = 0; column < row.size(); ++column) out[valid_utf8(row.column_name(column))] = column_value(row, column);
  return out;
}

// Holds the whole result in memory; row_list streams instead.
template <class... Args>
std::vector<Json> rows(db::Session& db, std::string_view sql, const Args&... args) {
  std::vector<Json> out;
  for (const db::Row& row : db.query(sql, args...)) out.push_back(row_object(row));
  return out;
}

template <class... Args>
Json first_row(db::Session& db, std::string_view sql, const Args&... args) {
  auto all = rows(db, sql, args...);
  // A query with no rows gives null rather than an empty object.
  return all.empty() ? Json(nullptr) : std::move(all.front());
}

Json list(std::vector<Json> items) {
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// Where the export writes its files and what it lists.
class ExportWriter {
 public:
  ExportWriter(db::Session& db, const ExportOptions& options, Manifest& manifest, ExportReport& report)
      : db_(db), options_(options), root_(options.storage.root()), manifest_(manifest), report_(report) {}

  void document(std::string_view name, const Json& value) {
    add(std::string(name), write_new_file(options_.target / name, json_text::dump(value, kDocumentForm) + "\n"));
  }

  // A list written one row per line, as the rows come.
  template <class... Args>
  std::size_t row_list(std::string_view name, std::string_view sql, const Args&... args) {
    // Rows are written to the file as the query yields them; the opening bracket comes with the
    // first row, so no rows give "[]" and two give "[\n  r1,\n  r2\n]\n".
    NewFile file(options_.target / name);
    std::size_t count = 0;
    std::string line;
    for (const db::Row& row : db_.query(sql, args...)) {
      line = count == 0 ? "[\n  " : ",\n  ";
      json_text::dump_to(line, row_object(row), kLineForm);
      file.write(line);
      ++count;
    }
    file.write(count == 0 ? "[]\n" : "\n]\n");
    add(std::string(name), file.close());
    return count;
  }

  // Same layout as row_list, but built whole in memory from rows already changed by the caller.
  void list_document(std::string_view name, const std::vector<Json>& items) {
    std::string text = items.empty() ? "[]" : "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += i == 0 ? "\n  " : ",\n  ";
      json_text::dump_to(text, items[i], kLineForm);
    }
    if (!items.empty()) text += "\n]";
    add(std::string(name), write_new_file(options_.target / name, text + "\n"));
  }

  // Copies a file a row names to files/<its place in the storage directory>; the path in
  // the export, or null when it is missing (then listed as such).
  Json copy_named(const std::string& stored, std::string_view table, const std::string& row, std::string_view column,
                  bool ride_log) {
    // A path outside the storage directory, or a copy that yields no digest, is recorded as
    // missing with its stored text, table, row and column, and null is returned.
    const auto relative = storage_relative(options_.storage, stored);
    if (relative) {
      const std::string exported = std::string(kFilesFolder) + "/" + *relative;
      // A file already copied for another row returns the same export path without copying it
      // again or listing it as missing.
      if (copied_.contains(exported)) return exported;
      if (auto digest = copy(*relative, exported, ride_log)) {
        add(exported, *digest);
        return exported;
      }
    }
    manifest_.missing.push_back({stored, std::string(table), row, std::string(column)});
    return nullptr;
  }

  // Copies a file that no row names (sync state) when it exists.
  void copy_if_present(const std::string& stored) {
    // Unlike copy_named, a path outside storage or a copy that yields nothing is silently skipped.
    const auto relative = storage_relative(options_.storage, stored);
    if (!relative) return;
    const std::string exported = std::string(kFilesFolder) + "/" + *relative;
    if (copied_.contains(exported)) return;
    if (auto digest = copy(*relative, exported, false)) add(exported, *digest);
  }

 private:
  std::optional<FileDigest> copy(const std::string& relative, const std::string& exported, bool ride_log) {
    const fs::path to = options_.target / exported;
    create_private_directories(to.parent_path());
    // Ride logs go through copy_complete_lines, every other file through copy_to_new_file; both
    // return the digest of what was written.
    return ride_log ? copy_complete_lines(root_ / relative, to) : copy_to_new_file(root_ / relative, to);
  }

  // Every file the export writes passes through here, documents included, so the manifest and the
  // byte count cover them all.
  void add(std::string path, const FileDigest& digest) {
    copied_.insert(path);
    report_.bytes += digest.size;
    manifest_.files.push_back({std::move(path), digest.size, digest.sha256});
  }

  db::Session& db_;
  const ExportOptions& options_;
  fs::path root_;
  Manifest& manifest_;
  ExportReport& report_;
  std::set<std::string> copied_;
};

void export_account(db::Session& db, const std::string& user_id, const Json& user, ExportWriter& out) {
  Json account = Json::object();
  account["user"] = user;
  account["rider_profile"] = first_row(db, "SELECT * FROM rider_profiles WHERE user_id = ?", user_id);
  out.document("account.json", account);
  out.row_list("installations.json",
               "SELECT installation_id, created_at, last_seen_at FROM device_installations WHERE user_id = ? "
               "ORDER BY created_at, installation_id",
               user_id);

  Json strava = Json::object();
  // strava_id is taken from the user row when that column exists, else null.
  strava["strava_id"] = user.contains("strava_id") ? user.at("strava_id") : Json(nullptr);
  strava["providers"] =
      list(rows(db, "SELECT * FROM user_auth_providers WHERE user_id = ? ORDER BY provider, id", user_id));
  // Only the token timestamps are selected; the tokens themselves stay out of the export.
  strava["tokens"] =
      first_row(db, "SELECT expires_at, created_at, updated_at FROM strava_tokens WHERE user_id = ?", user_id);
  // The user id is bound twice, once for each placeholder: sign-ins the user requested or was the
  // target of.
  strava["sign_ins"] = list(rows(db,
                                 std::string("SELECT ") + kSignInColumns +
                                     " FROM strava_sign_ins WHERE request_user_id = ? OR target_user_id = ? "
                                     "ORDER BY requested_at",
                                 user_id, user_id));
  out.document("strava_link.json", strava);

  out.row_list("client_sessions.json", "SELECT * FROM client_sessions WHERE user_id = ? ORDER BY started_at, session_id",
               user_id);
  // Events are included both by the user's id and through any client session of the user.
  out.row_list("analytics_events.json",
               "SELECT * FROM analytics_events WHERE user_id = ? OR session_id IN "
               "(SELECT session_id FROM client_sessions WHERE user_id = ?) ORDER BY occurred_at, id",
               user_id, user_id);
  out.row_list("dialog_dismissals.json", "SELECT * FROM dialog_dismissals WHERE user_id = ? ORDER BY dismissed_at, id",
               user_id);
  out.row_list("message_deliveries.json",
               "SELECT * FROM client_message_deliveries WHERE user_id = ? ORDER BY delivered_at, id", user_id);
  Json group = Json::object();
  group["hosted"] = list(rows(db, "SELECT * FROM ride_sessions WHERE host_user_id = ? ORDER BY created_at, id", user_id));
  group["joined"] = list(rows(db, "SELECT * FROM session_riders WHERE user_id = ? ORDER BY joined_at, id", user_id));
  out.document("group_rides.json", group);
}

std::size_t export_rides(db::Session& db, const ExportOptions& options, ExportWriter& out, StepReporter& steps) {
  const std::string& user_id = options.user_id;
  std::map<std::string, Json> summaries;
  for (const db::Row& row : db.query("SELECT * FROM ride_summary WHERE ride_id IN "
                                     "(SELECT id FROM rides WHERE user_id = ?)",
                                     user_id)) {
    // Summaries are loaded once and keyed by the first column of ride_summary, then matched to
    // rides by id.
    summaries[row.get<std::string>(0)] = row_object(row);
  }
  auto rides = rows(db, "SELECT * FROM rides WHERE user_id = ? ORDER BY started_at, id", user_id);
  // The step starts only once all rides are loaded, so its total is the ride count; run_export
  // finishes it.
  steps.begin("rides", rides.size());
  std::uint64_t done = 0;
  for (auto& ride : rides) {
    const std::string id = ride["id"].get<std::string>();
    auto summary = summaries.find(id);
    ride["summary"] = summary != summaries.end() ? std::move(summary->second) : Json(nullptr);
    // The log derived from the ride id is copied as a ride log; its export path or null goes into
    // "log".
    ride["log"] = out.copy_named(options.storage.ride_log(id), "rides", id, "id", true);
    if (ride["log_path"].is_string() && !ride["log_path"].get<std::string>().empty()) {
      // A log_path column is copied too but its result is not stored; if it names the same file as
      // the log above, copied_ makes it a no-op.
      out.copy_named(ride["log_path"].get<std::string>(), "rides", id, "log_path", false);
    }
    steps.advance(++done);
  }
  out.list_document("rides.json", rides);
  out.row_list("ride_environments.json",
               "SELECT * FROM ride_environments WHERE user_id = ? OR ride_id IN "
               "(SELECT id FROM rides WHERE user_id = ?) ORDER BY started_at, ride_id",
               user_id, user_id);
  return rides.size();
}

// Routes or activities with copies of the documents their columns name.
std::size_t export_documents(db::Session& db, std::string_view table, std::string_view sql, const std::string& user_id,
                             ExportWriter& out) {
  // Each item gets a "files" object mapping each of its three path columns that is a non-empty
  // string to its export path, or to null when missing.
  auto items = rows(db, sql, user_id);
  for (auto& item : items) {
    Json files = Json::object();
    const std::string id = item["id"].get<std::string>();
    for (const char* column : {"summary_file_path", "detail_file_path", "streams_file_path"}) {
      const auto& stored = item[column];
      if (!stored.is_string() || stored.get<std::string>().empty()) continue;
      files[column] = out.copy_named(stored.get<std::string>(), table, id, column, false);
    }
    item["files"] = std::move(files);
  }
  out.list_document(std::string(table) + ".json", items);
  return items.size();
}

ExportReport run_export(db::Session& db, const ExportOptions& options, const Json& user, const ProgressFn& progress) {
  // Five steps: account, rides, strava, feedback, manifest; export_rides begins the second itself.
  StepReporter steps(progress, 5);
  ExportReport report;
  report.target = fs::absolute(options.target).lexically_normal();
  Manifest manifest;
  manifest.format = std::string(kExportFormat);
  manifest.created_at = iso_time::format(iso_time::now(), true);
  manifest.storage_dir = options.storage.storage_dir;
  manifest.user_id = options.user_id;
  ExportWriter out(db, options, manifest, report);
  const std::string& user_id = options.user_id;

  steps.begin("account", 1);
  export_account(db, user_id, user, out);
  steps.finish(1, "account, installations, Strava link, client sessions, analytics, dialogs, group rides");

  report.rides = export_rides(db, options, out, steps);
  steps.finish(report.rides, std::to_string(report.rides) + " rides with their logs");

  steps.begin("strava", 2);
  report.routes = export_documents(db, "routes", "SELECT * FROM routes WHERE created_by = ? ORDER BY created_at, id",
                                   user_id, out);
  steps.advance(1);
  report.activities = export_documents(
      db, "activities", "SELECT * FROM activities WHERE user_id = ? ORDER BY start_date, id", user_id, out);
  const std::string strava_dir = paths::join(options.storage.storage_dir, options.storage.strava_subdir);
  // The per-user sync state files for routes and activities are not named by rows, so they are
  // copied only when present and never listed as missing.
  for (const char* kind : {"routes", "activities"}) {
    out.copy_if_present(paths::join(strava_dir, "sync_meta/" + user_id + "_" + kind + ".json"));
  }
  steps.finish(2, std::to_string(report.routes) + " routes, " + std::to_string(report.activities) +
                      " activities with their documents");

  // The total is 0 because the count is known only once the query has run.
  steps.begin("feedback", 0);
  const std::string feedback_dir = feedback_files::directory(options.storage.storage_dir);
  std::uint64_t feedback = 0;
  for (const db::Row& row :
       db.query("SELECT file_name FROM feedback_files WHERE user_id = ? ORDER BY file_name", user_id)) {
    const auto name = row.get<std::string>(0);
    out.copy_named(paths::join(feedback_dir, name), "feedback_files", name, "file_name", false);
    steps.advance(++feedback);
  }
  steps.finish(feedback, std::to_string(feedback) + " feedback files");

  steps.begin("manifest", 1);
  // Counts include the JSON documents, since they also pass through ExportWriter's add.
  report.files = manifest.files.size();
  report.missing = manifest.missing.size();
  // The folder is synced before the manifest is written, so the manifest is written last.
  sync_file_system(options.target);
  write_manifest(options.target, manifest);
  steps.finish(1, std::to_string(report.files) + " files (" + byte_count_text(report.bytes) + "), " +
                      std::to_string(report.missing) + " named by rows but missing");
  return report;
}

}  // namespace

ExportReport export_user(db::Session& db, const ExportOptions& options, const ProgressFn& progress) {
  if (lies_within(options.target, options.storage.root())) {
    throw std::runtime_error("the export folder " + options.target.string() + " lies inside the storage directory");
  }
  db.begin_read();
  const Json user = first_row(db, "SELECT * FROM users WHERE id = ?", options.user_id);
  // Checked before the folder is prepared, so an unknown account leaves nothing to discard.
  if (user.is_null()) throw NoSuchAccountError(options.user_id);
  // created tells discard_output whether the export made the folder itself and may remove it.
  const bool created = prepare_output_directory(options.target, "the export folder");
  try {
    ExportReport report = run_export(db, options, user, progress);
    // The read is ended only when the export succeeds.
    db.end_read();
    return report;
  } catch (...) {
    discard_output(options.target, created);
    throw;
  }
}

}  // namespace korvane::backup
