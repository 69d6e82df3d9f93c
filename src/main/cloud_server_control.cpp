// The control command: start, stop, restart and status manage the server as a detached
// process through a PID file and GET /health; serve runs the server in this process.
#include "app/control.hpp"

int main(int argc, char** argv) { return korvane::control::run(argc, argv); }
