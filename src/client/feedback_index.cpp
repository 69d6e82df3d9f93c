/*
 * Maintains the feedback_files table, which maps each feedback file name to its owning user so
 * merges and deletions can find a user's files. Rows are added per submission, listed as full
 * paths under the feedback directory, reassigned or dropped per user, and back-filled for files on
 * disk that have none. Only index_unlisted_files opens a write and commits; the other functions
 * run inside the caller's transaction.
 */
#include "client/feedback_index.hpp"

#include "common/paths.hpp"
#include "storage/feedback_files.hpp"

#include <set>

namespace korvane::feedback_index {

void add(db::Session& db, std::string_view file_name, std::string_view user_id) {
  db.execute("INSERT INTO feedback_files (file_name, user_id) VALUES (?, ?)", file_name, user_id);
}

// Paths are returned sorted by file name and joined onto the feedback directory derived from
// storage_dir.
std::vector<std::string> user_file_paths(db::Session& db, std::string_view storage_dir, std::string_view user_id) {
  const std::string dir = feedback_files::directory(storage_dir);
  std::vector<std::string> paths;
  for (const db::Row& row : db.query("SELECT file_name FROM feedback_files WHERE user_id = ? ORDER BY file_name",
                                     user_id)) {
    paths.push_back(paths::join(dir, row.get<std::string>(0)));
  }
  return paths;
}

void move_user(db::Session& db, std::string_view source_user_id, std::string_view target_user_id) {
  db.execute("UPDATE feedback_files SET user_id = ? WHERE user_id = ?", target_user_id, source_user_id);
}

void remove_user(db::Session& db, std::string_view user_id) {
  db.execute("DELETE FROM feedback_files WHERE user_id = ?", user_id);
}

// Each unlisted file's owner is read from the file itself, and files without a user id are
// skipped. The write is opened at the first addition and committed only if something was added, so
// a fully indexed directory writes nothing. Returns the number of rows added.
boost::asio::awaitable<std::size_t> index_unlisted_files(db::Session& db, std::string storage_dir) {
  std::set<std::string> listed;
  for (const db::Row& row : db.query("SELECT file_name FROM feedback_files")) listed.insert(row.get<std::string>(0));
  const std::string dir = feedback_files::directory(storage_dir);
  std::size_t added = 0;
  for (const std::string& name : feedback_files::list_file_names(storage_dir)) {
    if (listed.contains(name)) continue;
    const auto user_id = feedback_files::read_user_id(paths::join(dir, name));
    if (!user_id) continue;
    if (added == 0) co_await db.begin_write();
    add(db, name, *user_id);
    ++added;
  }
  if (added > 0) db.commit();
  co_return added;
}

}  // namespace korvane::feedback_index
