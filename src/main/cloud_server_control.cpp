// The control command: start, stop, restart and status manage the server as a detached
// process through a PID file and GET /health; serve runs the server in this process.
#include "app/control.hpp"

#include <sys/stat.h>

int main(int argc, char** argv) {
  // Inherited by the server it starts (`serve` runs it in this process): files 0600,
  // folders 0700, the state directory and PID file included.
  ::umask(077);
  return korvane::control::run(argc, argv);
}
