// The maintenance command, cloud_server_admin, with the server's settings (database,
// storage directory, default catalogue file):
//   cloud_server_admin import-classic [--catalog PATH] [--force] [--refresh] [--timeout S]
// imports and publishes the classic catalogue; the server checks its cached routes against
// the stored rows.
//   cloud_server_admin end-stale-rides --older-than DAYS
// ends the "active" rides whose last sign of life is more than DAYS days old (at least 1;
// a decimal number is taken) with the end reason "stale" (live/stale_rides.hpp).
//   cloud_server_admin revoke-installations USER_ID
// removes every installation of the account and raises its token version, so that all of
// its sessions end (an account a rider was talked into signing someone else into); one
// JSON line {"user_id", "installations_removed", "token_version"}; exit 1 when there is no
// such account.
//   cloud_server_admin backup DIR
// copies the database (SQLite's online backup) and the storage directory into DIR (missing
// or empty), with a manifest of sizes and SHA-256 digests written last (backup/backup.hpp).
//   cloud_server_admin restore DIR
// puts a backup in place for a server without data: refused unless the database file does
// not exist and the storage directory is empty; every file is checked against the
// manifest before anything is written (backup/restore.hpp).
//   cloud_server_admin export-user USER_ID DIR
// writes everything held about one user into DIR as JSON files and copies of their files
// (backup/user_export.hpp); exit 1 when there is no such account.
// All but restore may run while the server runs: the database is shared in WAL mode and
// each write waits for the other process's (busy time-out).
//
// Progress goes to standard error while it works (a bar on a terminal, one plain line per
// ride, or per step for backup, restore and export-user, otherwise); the last line of
// standard output is the summary's JSON form.
// Exit status: 0 when the command ran (also when some rides failed: they are listed in
// `errors`); 2 for a bad command line; 1 when it could not run (settings, database, a
// catalogue that does not load, a backup that cannot be made or restored), with the reason
// on standard error.
#pragma once

namespace korvane::admin {

int run(int argc, char** argv);

}  // namespace korvane::admin
