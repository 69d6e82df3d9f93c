// The files of the Strava document store that rows name (the summary, detail and streams
// files of `activities` and `routes`). Every fetch writes new files, so a rewrite of a row
// replaces its old files; those are deleted once the rewrite has committed, unless another
// row still names them (a route made from an activity shares its streams file). A write
// that does not commit leaves its new files unnamed, so they go too.
//
// Deletions run after the commit, on the event loop, without an await between the check
// and the unlink. A rewrite that copies a path read before its own write transaction could
// still name a file deleted meanwhile; it then reads as not cached and is fetched again.
#pragma once

#include "db/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane {

// The paths of `paths` that no activities or routes row names in any of its file columns.
std::set<std::string> unreferenced_documents(db::Session& db, const std::set<std::string>& paths);

// Deletes the files no row names; failures are logged, never thrown. Returns those deleted.
std::set<std::string> remove_unreferenced_documents(db::Session& db, const std::set<std::string>& paths);

// The files one unit of work writes and replaces. Use:
//   DocumentTurnover files(db);
//   ... files.written(new_path); files.replaced(old_path, new_path); ...
//   db.commit();
//   files.committed();
// Destroyed without committed(), it deletes the files it saw written.
class DocumentTurnover {
 public:
  explicit DocumentTurnover(db::Session& db) : db_(db) {}
  DocumentTurnover(const DocumentTurnover&) = delete;
  DocumentTurnover& operator=(const DocumentTurnover&) = delete;
  ~DocumentTurnover();

  void written(const std::string& path) { written_.insert(path); }
  // One file column of a row, as stored before and as written now.
  void replaced(const std::optional<std::string>& before, const std::optional<std::string>& after);
  // After the commit: the replaced files that no row names any more are deleted.
  void committed();

 private:
  db::Session& db_;
  std::set<std::string> written_;
  std::set<std::string> replaced_;
  bool committed_ = false;
};

// Every file of the Strava document store (below `strava_storage_dir`, in its four
// categories) made for one of `source_ids` ("<id>-<32 hex>.json") that no row names. A
// deleted account's Strava ids give the files its rows no longer name (left by earlier
// versions, or by failed removals). Run it while holding the write lock (begin_write), so
// that no write of another account is between writing such a file and committing its row.
std::set<std::string> unnamed_source_documents(db::Session& db, const std::string& strava_storage_dir,
                                               const std::set<std::string>& source_ids);

}  // namespace korvane
