// A backup of a database and storage directory and its restore into a server without data:
// what the copy holds, what the manifest lists, what is refused, and that a failed run
// leaves nothing behind.
#include "backup/backup.hpp"

#include "backup/backup_fixture.hpp"
#include "backup/file_copy.hpp"
#include "backup/manifest.hpp"
#include "backup/restore.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;

using db::testing::RawConnection;
using testing::mode_of;
using testing::TempFolder;
using testing::tree;
using testing::write_text;
using Rows = std::vector<std::vector<std::string>>;

// A server's state: a database and a storage directory below one folder.
class ServerState {
 public:
  explicit ServerState(const fs::path& dir) : dir_(dir) {
    layout_.storage_dir = (dir / "data").string();
  }

  fs::path database() const { return dir_ / "cloud.db"; }
  fs::path storage() const { return dir_ / "data"; }
  const StorageLayout& layout() const { return layout_; }
  std::string stored(const std::string& relative) const { return layout_.storage_dir + "/" + relative; }

  void create_database() const {
    fs::create_directories(dir_);
    db::Database opened("sqlite:///" + database().string());
    db::testing::run_async(db::init_db(opened));
  }

  // Rows naming files that are there, that are gone and that lie outside, and the files.
  void seed() const {
    create_database();
    RawConnection raw(database());
    raw.exec("INSERT INTO users (id, name, weight_kg) VALUES ('u1', 'Ann', 70)");
    for (const char* ride : {"ride-live", "ride-done", "ride-gone"}) {
      raw.exec(std::string("INSERT INTO rides (id, user_id, route_id, name, status, distance_m, duration_s, "
                           "elevation_gain_m, avg_power_w, avg_speed_mps) VALUES ('") +
               ride + "', 'u1', 'r1', 'Ride', 'active', 0, 0, 0, 0, 0)");
    }
    raw.exec("INSERT INTO routes (id, name, source, total_distance_m, total_elevation_m, created_by, "
             "summary_file_path, streams_file_path) VALUES ('r1', 'R', 'strava', 0, 0, 'u1', '" +
             stored("strava/routes/summary/1-gone.json") + "', '" + stored("strava/routes/streams/1-aa.json") +
             "'), ('r2', 'R', 'strava', 0, 0, 'u1', NULL, '/elsewhere/z.json')");
    raw.exec("INSERT INTO feedback_files (file_name, user_id) VALUES ('feedback-2026-01-01T00-00-00-abcd1234.json', "
             "'u1')");
    raw.exec("INSERT INTO classic_catalog_nodes (id, node_type, position, title, child_count, route_id, tags) VALUES "
             "('n1', 'ride', 0, 'Classic', 0, 'classic-1', '[]')");

    write_text(storage() / "rides" / "ride-live.jsonl", "{\"t_ms\": 1}\n{\"t_ms\": 2}\n{\"t_ms\": 3, \"wall");
    write_text(storage() / "rides" / "ride-done.jsonl", "{\"t_ms\": 1}\n");
    write_text(storage() / "strava" / "routes" / "streams" / "1-aa.json", "{\"latlng\": []}");
    write_text(storage() / "strava" / "sync_meta" / "u1_routes.json", "{\"synced\": 1}");
    write_text(storage() / "feedback" / "feedback-2026-01-01T00-00-00-abcd1234.json", "{\"user_id\": \"u1\"}");
    write_text(storage() / "classic" / "thumbnails" / "classic-1.svg", "<svg/>");
    fs::create_symlink("/etc/hostname", storage() / "a-link");
  }

 private:
  fs::path dir_;
  StorageLayout layout_;
};

std::set<std::string> missing_paths(const Manifest& manifest) {
  std::set<std::string> paths;
  for (const auto& file : manifest.missing) paths.insert(file.table + " " + file.row + " " + file.column + " " + file.path);
  return paths;
}

BackupOptions backup_of(const ServerState& state, const fs::path& target) {
  return BackupOptions{state.database(), state.layout(), target};
}

RestoreOptions restore_into(const ServerState& state, const fs::path& source) {
  return RestoreOptions{source, state.database(), state.layout()};
}

TEST(Backup, CopiesTheDatabaseAndTheStorageAndListsWhatRowsNameButIsGone) {
  TempFolder dir;
  ServerState server(dir.path() / "server");
  server.seed();
  const fs::path target = dir.path() / "backups" / "monday";

  std::vector<std::string> finished;
  const auto report = make_backup(backup_of(server, target), [&](const Progress& progress) {
    EXPECT_EQ(progress.steps, 3u);
    if (progress.finished) finished.push_back(std::string(progress.name) + ": " + std::string(progress.detail));
  });
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_TRUE(finished[0].starts_with("database: ")) << finished[0];
  EXPECT_EQ(finished[1], "storage: 6 files (86 bytes), 2 ride logs up to their last complete line, "
                         "1 links or special files left out");
  EXPECT_EQ(finished[2], "manifest: 7 files listed, 3 named by rows but missing");
  EXPECT_EQ(report.files, 6u);
  EXPECT_EQ(report.ride_logs, 2u);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(report.missing, 3u);

  const auto copied = tree(target / "storage");
  EXPECT_EQ(copied.at("rides/ride-live.jsonl"), "{\"t_ms\": 1}\n{\"t_ms\": 2}\n") << "cut at its last complete line";
  EXPECT_EQ(copied.at("rides/ride-done.jsonl"), "{\"t_ms\": 1}\n");
  EXPECT_EQ(copied.at("strava/sync_meta/u1_routes.json"), "{\"synced\": 1}") << "files no row names are copied too";
  EXPECT_EQ(copied.size(), 6u);
  EXPECT_EQ(mode_of(target / "storage" / "rides"), 0700u);
  EXPECT_EQ(mode_of(target / "storage" / "rides" / "ride-live.jsonl"), 0600u);

  const Manifest manifest = read_manifest(target);
  EXPECT_EQ(manifest.format, kBackupFormat);
  EXPECT_EQ(manifest.storage_dir, server.layout().storage_dir);
  ASSERT_TRUE(manifest.database.has_value());
  EXPECT_EQ(digest_file(target / "database.sqlite3"), (FileDigest{manifest.database->size, manifest.database->sha256}));
  ASSERT_EQ(manifest.files.size(), 6u);
  for (const auto& file : manifest.files) {
    EXPECT_EQ(digest_file(target / file.path), (FileDigest{file.size, file.sha256})) << file.path;
  }
  EXPECT_EQ(manifest.files.front().path, "storage/classic/thumbnails/classic-1.svg") << "sorted by path";
  EXPECT_EQ(missing_paths(manifest),
            (std::set<std::string>{"rides ride-gone id " + server.stored("rides/ride-gone.jsonl"),
                                   "routes r1 summary_file_path " + server.stored("strava/routes/summary/1-gone.json"),
                                   "routes r2 streams_file_path /elsewhere/z.json"}));
  EXPECT_FALSE(fs::exists(target / "database.sqlite3-wal")) << "the copy is one file";
  EXPECT_FALSE(fs::exists(target / "database.sqlite3-shm"));
  RawConnection copy(target / "database.sqlite3");
  EXPECT_EQ(copy.value("SELECT COUNT(*) FROM rides"), "3");
}

TEST(Backup, RefusesAFolderItCannotUseAndWritesNothingThen) {
  TempFolder dir;
  ServerState server(dir.path() / "server");
  server.seed();
  write_text(dir.path() / "full" / "old.txt", "x");
  struct Case {
    const char* name;
    BackupOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"not empty", backup_of(server, dir.path() / "full"), "the backup folder " + (dir.path() / "full").string() +
                                                                " is not empty"},
      {"inside the storage", backup_of(server, server.storage() / "backup"),
       "the backup folder " + (server.storage() / "backup").string() + " lies inside the storage directory"},
      {"no database", BackupOptions{dir.path() / "none.db", server.layout(), dir.path() / "new"},
       "no database file " + (dir.path() / "none.db").string()},
  };
  for (const auto& c : cases) {
    try {
      make_backup(c.options, {});
      ADD_FAILURE() << c.name << ": made";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << c.name << ": " << error.what();
    }
  }
  EXPECT_EQ(tree(dir.path() / "full").size(), 1u);
  EXPECT_FALSE(fs::exists(server.storage() / "backup"));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(Backup, AFailedRunRemovesWhatItWrote) {
  TempFolder dir;
  ServerState server(dir.path() / "server");
  server.seed();
  const auto failing = [](const Progress& progress) {
    if (progress.name == "storage" && progress.done == 3) throw std::runtime_error("disk full");
  };
  EXPECT_THROW(make_backup(backup_of(server, dir.path() / "made"), failing), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path() / "made")) << "a folder it made goes";
  fs::create_directories(dir.path() / "given");
  EXPECT_THROW(make_backup(backup_of(server, dir.path() / "given"), failing), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "given"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "given")) << "a folder it was given is emptied";
}

TEST(Backup, LeavesOutTheDatabaseFilesKeptInsideTheStorageDirectory) {
  TempFolder dir;
  const ServerState state(dir.path() / "state");
  StorageLayout layout;
  layout.storage_dir = (dir.path() / "state").string();  // the database lies inside it
  state.create_database();
  write_text(dir.path() / "state" / "rides" / "r.jsonl", "{}\n");
  make_backup(BackupOptions{state.database(), layout, dir.path() / "backup"}, {});
  EXPECT_EQ(tree(dir.path() / "backup" / "storage"), (std::map<std::string, std::string>{{"rides/r.jsonl", "{}\n"}}));
  EXPECT_TRUE(fs::exists(dir.path() / "backup" / "database.sqlite3"));
}

TEST(Restore, PutsTheBackupInPlaceWithTheFilePathsWhereTheStorageLiesNow) {
  TempFolder dir;
  ServerState server(dir.path() / "server");
  server.seed();
  make_backup(backup_of(server, dir.path() / "backup"), {});

  ServerState fresh(dir.path() / "fresh");
  std::vector<std::string> finished;
  const auto report = restore_backup(restore_into(fresh, dir.path() / "backup"), [&](const Progress& progress) {
    if (progress.finished) finished.push_back(std::string(progress.name) + ": " + std::string(progress.detail));
  });
  EXPECT_EQ(report.files, 6u);
  EXPECT_EQ(report.missing, 3u);
  EXPECT_EQ(report.paths_moved, 2);
  EXPECT_EQ(report.database, fresh.database());
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[0].substr(0, finished[0].find('(')), "verify: 7 files ");
  EXPECT_TRUE(finished[0].ends_with(") match the manifest")) << finished[0];
  EXPECT_EQ(finished[2], "database: written to " + fresh.database().string() + ", 2 file paths moved from \"" +
                             server.layout().storage_dir + "/\" to \"" + fresh.layout().storage_dir + "/\"");

  EXPECT_EQ(tree(fresh.storage()), tree(dir.path() / "backup" / "storage"));
  EXPECT_EQ(mode_of(fresh.storage()), 0700u);
  EXPECT_EQ(mode_of(fresh.storage() / "rides"), 0700u);
  EXPECT_EQ(mode_of(fresh.storage() / "rides" / "ride-live.jsonl"), 0600u);
  EXPECT_EQ(mode_of(fresh.database()), 0600u);
  EXPECT_NE(digest_file(fresh.database()).sha256, read_manifest(dir.path() / "backup").database->sha256)
      << "the paths were moved in the restored copy";
  // Nothing but the database itself is left beside it.
  for (const auto& entry : fs::directory_iterator(fresh.database().parent_path())) {
    EXPECT_TRUE(entry.path() == fresh.database() || entry.path() == fresh.storage()) << entry.path();
  }
  RawConnection raw(fresh.database());
  EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.rows("SELECT id, status FROM rides ORDER BY id"),
            (Rows{{"ride-done", "active"}, {"ride-gone", "active"}, {"ride-live", "active"}}));
  EXPECT_EQ(raw.rows("SELECT id, summary_file_path, streams_file_path FROM routes ORDER BY id"),
            (Rows{{"r1", fresh.stored("strava/routes/summary/1-gone.json"), fresh.stored("strava/routes/streams/1-aa.json")},
                  {"r2", "NULL", "/elsewhere/z.json"}}));
  EXPECT_TRUE(fs::exists(raw.value("SELECT streams_file_path FROM routes WHERE id = 'r1'")));
}

TEST(Restore, RefusesATargetWithDataOrABackupThatDiffersFromItsManifestAndWritesNothing) {
  TempFolder dir;
  ServerState server(dir.path() / "server");
  server.seed();
  const fs::path pristine = dir.path() / "backup";
  make_backup(backup_of(server, pristine), {});

  struct Case {
    const char* name;
    std::function<void(const ServerState& target, const fs::path& backup)> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"a database", [](const ServerState& t, const fs::path&) { t.create_database(); }, "cloud.db already exists"},
      {"a database journal", [](const ServerState& t, const fs::path&) { write_text(t.database().string() + "-wal", ""); },
       "cloud.db-wal already exists"},
      {"files in the storage", [](const ServerState& t, const fs::path&) { write_text(t.storage() / "x", "1"); },
       "is not empty: restore only into a server without data"},
      {"a file for the storage", [](const ServerState& t, const fs::path&) { write_text(t.storage(), "1"); },
       "is not a folder"},
      {"a changed file",
       [](const ServerState&, const fs::path& b) { write_text(b / "storage" / "rides" / "ride-done.jsonl", "{\"t_ms\": 9}\n"); },
       "the backup's storage/rides/ride-done.jsonl differs from its manifest"},
      {"a changed database",
       [](const ServerState&, const fs::path& b) { RawConnection(b / "database.sqlite3").exec("DELETE FROM rides"); },
       "the backup's database.sqlite3 differs from its manifest"},
      {"a missing file",
       [](const ServerState&, const fs::path& b) {
         fs::remove(b / "storage" / "feedback" / "feedback-2026-01-01T00-00-00-abcd1234.json");
       },
       "cannot read"},
      {"no manifest", [](const ServerState&, const fs::path& b) { fs::remove(b / "manifest.json"); },
       "has no manifest.json: not a complete backup"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path backup = dir.path() / ("backup" + std::to_string(n));
    fs::copy(pristine, backup, fs::copy_options::recursive);
    ServerState target(dir.path() / ("target" + std::to_string(n++)));
    fs::create_directories(target.storage().parent_path());
    c.prepare(target, backup);
    const auto before = tree(target.storage().parent_path());
    try {
      restore_backup(restore_into(target, backup), {});
      ADD_FAILURE() << c.name << ": restored";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
    EXPECT_EQ(tree(target.storage().parent_path()), before) << c.name;
  }
}

TEST(Restore, AFailedRunRemovesWhatItWrote) {
  TempFolder dir;
  ServerState server(dir.path() / "server");
  server.seed();
  make_backup(backup_of(server, dir.path() / "backup"), {});
  ServerState target(dir.path() / "target");
  const auto failing = [](const Progress& progress) {
    if (progress.name == "storage" && progress.done == 4) throw std::runtime_error("disk full");
  };
  EXPECT_THROW(restore_backup(restore_into(target, dir.path() / "backup"), failing), std::runtime_error);
  EXPECT_FALSE(fs::exists(target.storage()));
  EXPECT_FALSE(fs::exists(target.database()));
  // With a database step that fails (the storage written before it goes too).
  const auto failing_late = [](const Progress& progress) {
    if (progress.name == "database" && !progress.finished) throw std::runtime_error("disk full");
  };
  fs::create_directories(target.storage());
  EXPECT_THROW(restore_backup(restore_into(target, dir.path() / "backup"), failing_late), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(target.storage()));
  EXPECT_EQ(tree(dir.path() / "target").size(), 0u);
  // And then it runs.
  EXPECT_EQ(restore_backup(restore_into(target, dir.path() / "backup"), {}).files, 6u);
}

}  // namespace
}  // namespace korvane::backup
