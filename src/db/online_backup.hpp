// A consistent copy of the SQLite database file made while the server writes to it.
//
// SQLite's online backup API copies the pages inside one read transaction held on the
// source for the whole copy: with the server's WAL journal, writers go on meanwhile and the
// copy is the database as it was when the copy began (a copy made without that transaction
// would start over after every write, and never end under steady writes). This is the only
// code that knows how the database file is copied; a server on another database would copy
// its database another way (or leave it to that database's own tools).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace korvane::db {

// Called after each batch of pages with the pages copied so far and the total.
using BackupProgress = std::function<void(std::int64_t copied, std::int64_t total)>;

// Copies the database file `source` (which must exist: it is never created) to the new file
// `destination` (which must not exist). Throws DatabaseError.
void online_backup(const std::filesystem::path& source, const std::filesystem::path& destination,
                   const BackupProgress& progress);

// In the database file `file`, which nothing else has open (a restored copy before it is
// put in place), every path held in a column of file_path_columns() that begins with
// `from` begins with `to` instead: the rows then name the files where the storage
// directory lies now. `from` and `to` end in "/", or are empty for a storage directory
// that is the working directory (an empty `from` takes relative paths only). Returns how
// many values changed. Throws DatabaseError.
std::int64_t move_file_paths(const std::filesystem::path& file, std::string_view from, std::string_view to);

}  // namespace korvane::db
