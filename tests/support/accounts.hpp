// Accounts for tests over the wire: a guest account opened the way every client opens one
// (POST /auth/device without a body).
#pragma once

#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::testing {

struct Guest {
  std::string token;
  std::string user_id;
};

inline Guest new_guest(const TestServer& server) {
  const auto r = server.request("POST", "/auth/device");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto body = r.json();
  return Guest{body["token"].get<std::string>(), body["user"]["id"].get<std::string>()};
}

}  // namespace korvane::testing
