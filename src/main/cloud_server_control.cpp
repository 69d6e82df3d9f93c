// The control command. `serve` runs the server in this process.
#include "app/app.hpp"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  const char* command = argc > 1 ? argv[1] : "status";
  if (std::strcmp(command, "serve") == 0) return korvane::run_cloud_server();
  std::cout << "{\"status\": \"error\", \"error\": \"Unknown command: " << command << "\"}" << std::endl;
  return 1;
}
