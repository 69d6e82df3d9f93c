// What request and WebSocket handlers reach through the application: the settings and
// the long-lived objects built at start-up. They live until the process ends.
#pragma once

#include "app/settings.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace korvane {

struct AppState {
  Settings settings;
  boost::asio::any_io_executor executor;
};

}  // namespace korvane
