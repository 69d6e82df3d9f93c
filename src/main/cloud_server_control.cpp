// The control command. `serve` runs the server in this process; the process-management
// commands (start, stop, restart, status) are not part of this build yet.
#include "app/app.hpp"
#include "common/json_text.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "status";
  if (command == "serve") return korvane::run_cloud_server();
  korvane::Json line = korvane::Json::object();
  line["status"] = "error";
  line["error"] = "Unknown command: " + command;
  korvane::json_text::Options spaced;
  spaced.spaced = true;
  std::cout << korvane::json_text::dump(line, spaced) << std::endl;
  return 1;
}
