// The maintenance command: cloud_server_admin import-classic [--catalog PATH] [--force]
// [--refresh] [--timeout SECONDS], cloud_server_admin end-stale-rides --older-than DAYS,
// cloud_server_admin revoke-installations USER_ID, cloud_server_admin backup DIR,
// cloud_server_admin restore DIR, cloud_server_admin export-user USER_ID DIR (see
// app/admin.hpp).
#include "app/admin.hpp"

#include <sys/stat.h>

int main(int argc, char** argv) {
  ::umask(077);  // what it writes is the server's data: files 0600, folders 0700
  return korvane::admin::run(argc, argv);
}
