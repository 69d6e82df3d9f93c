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
// All may run while the server runs: the database is shared in WAL mode and each write
// waits for the other process's (busy time-out).
//
// Progress goes to standard error while it works (a bar on a terminal, one plain line per
// ride otherwise); the last line of standard output is the summary's JSON form.
// Exit status: 0 when the command ran (also when some rides failed: they are listed in
// `errors`); 2 for a bad command line; 1 when it could not run (settings, database, a
// catalogue that does not load), with the reason on standard error.
#pragma once

namespace korvane::admin {

int run(int argc, char** argv);

}  // namespace korvane::admin
