// The maintenance command: cloud_server_admin import-classic [--catalog PATH] [--force]
// [--refresh] [--timeout SECONDS], cloud_server_admin end-stale-rides --older-than DAYS,
// cloud_server_admin revoke-installations USER_ID (see app/admin.hpp).
#include "app/admin.hpp"

int main(int argc, char** argv) { return korvane::admin::run(argc, argv); }
