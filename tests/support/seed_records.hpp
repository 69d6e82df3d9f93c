// Puts rows straight into a running test server's database.
#pragma once

#include "db/records.hpp"
#include "support/test_server.hpp"

namespace korvane::testing {

// Inserts the records in one committed transaction on the server's loop.
template <class... R>
void seed(TestServer& server, R&... records) {
  server.on_loop([&](Services& state) -> boost::asio::awaitable<void> {
    auto db = state.session();
    co_await db.begin_write();
    (db::insert(db, records), ...);
    db.commit();
  });
}

}  // namespace korvane::testing
