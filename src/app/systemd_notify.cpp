#include "app/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdlib>

namespace korvane::systemd_notify {

bool notify(const char* state) { return sd_notify(0, state) > 0; }

ServingNotice::ServingNotice(boost::asio::io_context& io) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  notify("READY=1");
  // A second signal set beside the server's own: Asio hands a signal to every set that
  // waits for it, so this one only learns that the shut-down begins.
  signals_ = std::make_unique<boost::asio::signal_set>(io, SIGINT, SIGTERM);
  signals_->async_wait([](const boost::system::error_code& error, int) {
    if (!error) notify("STOPPING=1");
  });
}

ServingNotice::~ServingNotice() = default;

}  // namespace korvane::systemd_notify
