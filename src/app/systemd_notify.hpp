// Readiness and shut-down notices for systemd (Type=notify units, see
// contrib/korvane-cloud.service). The server sends "READY=1" once its port is bound and it
// accepts connections, and "STOPPING=1" when SIGINT or SIGTERM begins its shut-down.
// Without NOTIFY_SOCKET in the environment (every start outside systemd) nothing is sent
// and nothing is armed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

namespace korvane::systemd_notify {

// Sends one notice ("READY=1", "STOPPING=1"); true when it was sent, false when
// NOTIFY_SOCKET is unset or the send failed (a notice is never worth stopping the server).
bool notify(const char* state);

// Lives while the server serves: its construction sends READY=1 and arms STOPPING=1 for
// the first SIGINT or SIGTERM on `io`; its destruction disarms it so the loop can end.
class ServingNotice {
 public:
  explicit ServingNotice(boost::asio::io_context& io);
  ~ServingNotice();
  ServingNotice(const ServingNotice&) = delete;
  ServingNotice& operator=(const ServingNotice&) = delete;

 private:
  std::unique_ptr<boost::asio::signal_set> signals_;
};

}  // namespace korvane::systemd_notify
