// The server entry: reads the settings, sets up the log and serves until SIGINT/SIGTERM.
#include "app/app.hpp"

int main() { return korvane::run_cloud_server(); }
