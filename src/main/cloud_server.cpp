// The server entry: reads the settings, sets up the log and serves until SIGINT/SIGTERM.
#include "app/app.hpp"

#include <sys/stat.h>

int main() {
  // The database, ride logs, feedback (e-mail addresses) and Strava tokens are the riders'
  // own: files 0600, folders 0700.
  ::umask(077);
  return korvane::run_cloud_server();
}
