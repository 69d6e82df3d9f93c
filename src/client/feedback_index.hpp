// The index of feedback files by account: one `feedback_files` row (file name, user id) per
// file in `<storage_dir>/feedback`. The files keep their names and layout; the index lets an
// account's deletion or merge find the account's files with one query, without reading the
// other accounts' files (and without reading any file while the write lock is held).
//
// A row is committed right after its file is written and before the request goes on; when
// that commit fails the file is removed again, so an acknowledged file always has its row.
// Files that still have no row (written before the index existed, or left by a crash
// between the file and its row) are indexed from their content at start-up.
#pragma once

#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::feedback_index {

// Adds the row of a new file (inside the caller's write transaction).
void add(db::Session& db, std::string_view file_name, std::string_view user_id);

// The paths of the account's files (storage_dir/feedback/<name>), ascending.
std::vector<std::string> user_file_paths(db::Session& db, std::string_view storage_dir, std::string_view user_id);

// Hands the source's rows to the target (a merge) or deletes the account's rows (a
// deletion), inside the caller's write transaction.
void move_user(db::Session& db, std::string_view source_user_id, std::string_view target_user_id);
void remove_user(db::Session& db, std::string_view user_id);

// Indexes the files that have no row yet, reading only those; files that name no user are
// left out. Commits; returns how many rows were added.
boost::asio::awaitable<std::size_t> index_unlisted_files(db::Session& db, std::string storage_dir);

}  // namespace korvane::feedback_index
