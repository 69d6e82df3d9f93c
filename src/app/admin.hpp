// The maintenance command, cloud_server_admin:
//   cloud_server_admin import-classic [--catalog PATH] [--force] [--refresh] [--timeout S]
//   cloud_server_admin revoke-installations USER_ID
// imports and publishes the classic catalogue with the server's settings (database,
// storage directory, default catalogue file). It may run while the server runs: the
// database is shared in WAL mode, each write waits for the other process's (busy
// time-out), and the server checks its cached routes against the stored rows.
//
// Progress goes to standard error while it works (a bar on a terminal, one plain line per
// ride otherwise); the last line of standard output is the import summary's JSON form.
// Exit status: 0 when the import ran (also with failed rides); 2 for a bad command line;
// 1 when it could not run (settings, database, a catalogue that does not load), with the
// reason on standard error.
//
// revoke-installations removes every installation of the account and raises its token
// version, so that all of its sessions end (an account a rider was talked into signing
// someone else into); one JSON line {"user_id", "installations_removed", "token_version"};
// exit 1 when there is no such account, 2 for a bad command line.
#pragma once

namespace korvane::admin {

int run(int argc, char** argv);

}  // namespace korvane::admin
