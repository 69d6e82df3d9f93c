// /api/overlay over the wire: who receives an overlay, the size limit, the order of
// refusals, and who may publish (nobody by default, "*" anyone signed in, or a list).
#include "support/live_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

#include "auth/tokens.hpp"
#include "common/log.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBroadcastAnswer = R"({"ok":true,"scope":"broadcast"})";

HttpResult call(const TestServer& server, const std::string& method, const std::string& target, const Guest& caller,
                const std::string& body = "") {
  return server.request(method, target, body, TestServer::bearer(caller.token));
}

std::string html_body(const std::string& html) { return json_text::http(Json{{"html", html}}); }

std::string overlay_text(const std::string& html) {
  return json_text::ws(Json{{"type", "overlay_html"}, {"html", html}});
}

// An unauthenticated connection, past its hello.
WsClient anonymous(const TestServer& server) {
  auto ws = server.ws();
  ws.receive();
  return ws;
}

bool receives_nothing(WsClient& ws) { return ws.receive_until_round_trip().empty(); }

// Overlays open to any signed-in caller.
void open_overlays(Settings& s) { s.overlay_publisher_ids = {"*"}; }

TEST(OverlayApi, EveryEndpointNeedsASignedInCaller) {
  TestServer server;
  auto watcher = anonymous(server);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/overlay/broadcast"},
           {"DELETE", "/api/overlay/broadcast"},
           {"POST", "/api/overlay/sessions/route-1"},
           {"DELETE", "/api/overlay/sessions/route-1"}}) {
    for (const HeaderList& headers : {HeaderList{}, TestServer::bearer("not-a-token")}) {
      const auto r = server.request(method, target, html_body("<b>x</b>"), headers);
      EXPECT_EQ(r.status, 401) << method << " " << target;
      EXPECT_EQ(r.body, R"({"detail":"Authentication required"})");
    }
  }
  EXPECT_TRUE(receives_nothing(watcher));
}

TEST(OverlayApi, BroadcastReachesEveryConnectionAuthenticatedOrNot) {
  TestServer server(open_overlays);
  const Guest caller = new_guest(server);
  // With no connection open the answer is the same.
  auto r = call(server, "DELETE", "/api/overlay/broadcast", caller);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kBroadcastAnswer);

  auto watcher = anonymous(server);
  Rider signed_in(server);
  Rider riding(server);
  riding.join("route-1");
  const std::string html = "<div class=\"x\">Caf\xc3\xa9 \xe2\x82\xac</div>";
  r = call(server, "POST", "/api/overlay/broadcast", caller, html_body(html));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kBroadcastAnswer);
  for (WsClient* ws : {&watcher, &signed_in.ws(), &riding.ws()}) {
    EXPECT_EQ(ws->receive_text(), overlay_text(html));
  }

  r = call(server, "DELETE", "/api/overlay/broadcast", caller);
  EXPECT_EQ(r.body, kBroadcastAnswer);
  for (WsClient* ws : {&watcher, &signed_in.ws(), &riding.ws()}) {
    EXPECT_EQ(ws->receive_text(), R"({"type":"overlay_clear"})");
  }

  // Nothing is kept: a client that connects afterwards gets no earlier overlay.
  auto late = anonymous(server);
  EXPECT_TRUE(receives_nothing(late));
}

TEST(OverlayApi, SessionFormReachesTheConnectionsOfThatRouteOnly) {
  TestServer server(open_overlays);
  const Guest caller = new_guest(server);
  Rider first(server);
  first.join("route-x");
  Rider second(server);
  second.join("route-x");
  first.ws().receive_type("rider_joined");
  Rider elsewhere(server);
  elsewhere.join("route-y");
  Rider not_riding(server);
  auto watcher = anonymous(server);

  auto r = call(server, "POST", "/api/overlay/sessions/route-x", caller, html_body("<p>sprint</p>"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"scope":"session","session_id":"route-x"})");
  EXPECT_EQ(first.ws().receive_text(), overlay_text("<p>sprint</p>"));
  EXPECT_EQ(second.ws().receive_text(), overlay_text("<p>sprint</p>"));

  r = call(server, "DELETE", "/api/overlay/sessions/route-x", caller);
  EXPECT_EQ(r.body, R"({"ok":true,"scope":"session","session_id":"route-x"})");
  EXPECT_EQ(first.ws().receive_text(), R"({"type":"overlay_clear"})");
  EXPECT_EQ(second.ws().receive_text(), R"({"type":"overlay_clear"})");

  // An id that names no room reaches nobody and is answered all the same.
  r = call(server, "POST", "/api/overlay/sessions/no-room", caller, html_body("<p>x</p>"));
  EXPECT_EQ(r.body, R"({"ok":true,"scope":"session","session_id":"no-room"})");
  r = call(server, "DELETE", "/api/overlay/sessions/no-room", caller);
  EXPECT_EQ(r.status, 200);

  for (WsClient* ws : {&elsewhere.ws(), &not_riding.ws(), &watcher, &first.ws(), &second.ws()}) {
    EXPECT_TRUE(receives_nothing(*ws));
  }
}

TEST(OverlayApi, SizeLimitCountsUtf8BytesAndExactlyTheLimitPasses) {
  TestServer server(open_overlays);
  ASSERT_EQ(server.settings().overlay_max_bytes, 65536);
  const Guest caller = new_guest(server);
  auto watcher = anonymous(server);
  Rider riding(server);
  riding.join("route-1");

  std::string euros;
  for (int i = 0; i < 21846; ++i) euros += "\xe2\x82\xac";  // three bytes each: 65538 bytes
  const struct {
    std::string target;
    std::string html;
    bool sent;
  } cases[] = {
      {"/api/overlay/broadcast", std::string(65536, 'a'), true},
      {"/api/overlay/broadcast", std::string(65537, 'a'), false},
      {"/api/overlay/broadcast", euros.substr(3), true},  // 21845 characters, 65535 bytes
      {"/api/overlay/broadcast", euros, false},           // 21846 characters, 65538 bytes
      {"/api/overlay/sessions/route-1", std::string(65536, 'b'), true},
      {"/api/overlay/sessions/route-1", std::string(65537, 'b'), false},
  };
  for (const auto& c : cases) {
    const auto r = call(server, "POST", c.target, caller, html_body(c.html));
    if (c.sent) {
      EXPECT_EQ(r.status, 200) << c.target << " " << c.html.size();
      EXPECT_EQ(riding.ws().receive_text(), overlay_text(c.html));
      if (c.target == "/api/overlay/broadcast") {
        EXPECT_EQ(watcher.receive_text(), overlay_text(c.html));
      }
    } else {
      EXPECT_EQ(r.status, 413) << c.target << " " << c.html.size();
      EXPECT_EQ(r.body, R"({"detail":"Overlay HTML exceeds configured size limit"})");
    }
  }
  EXPECT_TRUE(receives_nothing(riding.ws()));
  EXPECT_TRUE(receives_nothing(watcher));
}

// The body as a client may write it: every character escaped (six bytes of JSON per byte).
std::string escaped_html_body(std::size_t length) {
  std::string body = R"({"html": ")";
  body.reserve(body.size() + 6 * length + 2);
  for (std::size_t i = 0; i < length; ++i) body += "\\u0061";
  return body + "\"}";
}

TEST(OverlayApi, BodiesOfAnyOverlayWithinTheSettingAreRead) {
  // Each limit with an overlay of exactly its size and one byte more, written plainly and
  // (up to 2 MiB, a 12 MiB body: past the default limit, so the derived one is what reads
  // it) with every character escaped.
  const struct {
    std::int64_t limit;
    bool escaped;
  } limits[] = {{std::int64_t{64} << 10, true}, {std::int64_t{2} << 20, true}, {std::int64_t{4} << 20, false}};
  for (const auto& [limit, escaped] : limits) {
    SCOPED_TRACE(limit);
    TestServer server([limit](Settings& s) {
      open_overlays(s);
      s.overlay_max_bytes = limit;
    });
    const Guest caller = new_guest(server);
    auto watcher = anonymous(server);
    const auto size = static_cast<std::size_t>(limit);
    struct Case {
      std::string body;
      bool sent;
    };
    std::vector<Case> cases = {{html_body(std::string(size, 'a')), true}, {html_body(std::string(size + 1, 'a')), false}};
    if (escaped) {
      cases.push_back({escaped_html_body(size), true});
      cases.push_back({escaped_html_body(size + 1), false});
    }
    for (const auto& c : cases) {
      const auto r = call(server, "POST", "/api/overlay/broadcast", caller, c.body);
      if (c.sent) {
        EXPECT_EQ(r.status, 200) << c.body.size();
        const auto received = watcher.receive_text();
        EXPECT_EQ(received, overlay_text(std::string(size, 'a'))) << c.body.size();
      } else {
        EXPECT_EQ(r.status, 413) << c.body.size();
        EXPECT_EQ(r.body, R"({"detail":"Overlay HTML exceeds configured size limit"})");
      }
    }
    // The session form reads the same bodies.
    EXPECT_EQ(call(server, "POST", "/api/overlay/sessions/route-1", caller, cases[0].body).status, 200);
    EXPECT_EQ(call(server, "POST", "/api/overlay/sessions/route-1", caller, cases[1].body).body,
              R"({"detail":"Overlay HTML exceeds configured size limit"})");
    EXPECT_TRUE(receives_nothing(watcher));
  }
}

TEST(OverlayApi, BodyValidationComesBeforeTheSizeLimit) {
  TestServer server([](Settings& s) {
    open_overlays(s);
    s.overlay_max_bytes = 4;
  });
  const Guest caller = new_guest(server);
  auto watcher = anonymous(server);
  for (const std::string target : {"/api/overlay/broadcast", "/api/overlay/sessions/route-1"}) {
    for (const std::string body : {"", "not json", "[]", "{}", R"({"html":""})", R"({"html":null})",
                                   R"({"html":123456789})", R"({"html":["abcdefgh"]})", R"({"text":"abcdefgh"})"}) {
      const auto r = call(server, "POST", target, caller, body);
      EXPECT_EQ(r.status, 422) << target << " " << body;
      EXPECT_TRUE(r.json()["detail"].is_array()) << body;
    }
    EXPECT_EQ(call(server, "POST", target, caller, html_body("abcde")).status, 413);
    EXPECT_EQ(call(server, "POST", target, caller, html_body("\xc3\xa9\xc3\xa9\xc3\xa9")).status, 413);  // 6 bytes
  }
  EXPECT_TRUE(receives_nothing(watcher));
  EXPECT_EQ(call(server, "POST", "/api/overlay/broadcast", caller, html_body("abcd")).status, 200);
  EXPECT_EQ(watcher.receive_text(), overlay_text("abcd"));
}

TEST(OverlayApi, ClosedByDefaultEvenToSignedInCallers) {
  TestServer server;
  ASSERT_TRUE(server.settings().overlay_publisher_ids.empty());
  const Guest caller = new_guest(server);
  auto watcher = anonymous(server);
  Rider riding(server);
  riding.join("route-1");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/overlay/broadcast"},
           {"DELETE", "/api/overlay/broadcast"},
           {"POST", "/api/overlay/sessions/route-1"},
           {"DELETE", "/api/overlay/sessions/route-1"}}) {
    const auto r = call(server, method, target, caller, html_body("<b>x</b>"));
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(r.body, R"({"detail":"Not allowed to publish overlays"})");
    EXPECT_EQ(server.request(method, target, html_body("<b>x</b>")).status, 401) << "401 before 403";
  }
  EXPECT_TRUE(receives_nothing(watcher));
  EXPECT_TRUE(receives_nothing(riding.ws()));
}

TEST(OverlayApi, PublisherIdsLimitWhoMayPostAndClear) {
  TestServer server([](Settings& s) { s.overlay_publisher_ids = {"publisher-1", "publisher-2"}; });
  DbReader(server).write({{"INSERT INTO users (id, name, weight_kg) VALUES ('publisher-2', 'Pub', 75)", std::nullopt}});
  db::User user;
  user.id = "publisher-2";
  const Guest publisher{issue_token(token_settings(server.settings()), user), user.id};
  const Guest someone = new_guest(server);
  auto watcher = anonymous(server);

  const std::vector<std::pair<std::string, std::string>> endpoints = {{"POST", "/api/overlay/broadcast"},
                                                                      {"DELETE", "/api/overlay/broadcast"},
                                                                      {"POST", "/api/overlay/sessions/route-1"},
                                                                      {"DELETE", "/api/overlay/sessions/route-1"}};
  for (const auto& [method, target] : endpoints) {
    // Refused before the body is looked at: an invalid body gets the same answer.
    for (const std::string& body : {html_body("<b>x</b>"), std::string(R"({"html":""})")}) {
      const auto r = call(server, method, target, someone, body);
      EXPECT_EQ(r.status, 403) << method << " " << target;
      EXPECT_EQ(r.body, R"({"detail":"Not allowed to publish overlays"})");
    }
    EXPECT_EQ(server.request(method, target, html_body("<b>x</b>")).status, 401);
  }
  EXPECT_TRUE(receives_nothing(watcher));

  for (const auto& [method, target] : endpoints) {
    EXPECT_EQ(call(server, method, target, publisher, html_body("<b>x</b>")).status, 200) << method << " " << target;
  }
  EXPECT_EQ(watcher.receive_text(), overlay_text("<b>x</b>"));
  EXPECT_EQ(watcher.receive_text(), R"({"type":"overlay_clear"})");
  EXPECT_TRUE(receives_nothing(watcher));  // the watcher is in no room
}

TEST(OverlayApi, StartUpSaysWhoMayPublish) {
  const LogCapture captured(log::Level::Error);  // the default: these lines are written whatever the level
  const auto logged = [&](const std::string& level, const std::string& text) {
    for (const auto& line : captured.lines()) {
      if (line.find("[" + level + "] ") != std::string::npos && line.find("cloud.main: " + text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto open_line = [&] {
    return logged("WARNING", "overlay_publisher_ids is *: overlays are open to any signed-in caller");
  };
  const auto closed_line = [&] {
    return logged("INFO", "overlay_publisher_ids is empty: overlays are closed (nobody may publish them)");
  };
  struct Case {
    std::vector<std::string> publishers;
    bool open;
    bool closed;
  };
  for (const auto& c : {Case{{}, false, true}, Case{{"*"}, true, false}, Case{{"publisher-1"}, false, false}}) {
    captured.clear();
    { TestServer server([&](Settings& s) { s.overlay_publisher_ids = c.publishers; }); }
    EXPECT_EQ(open_line(), c.open) << c.publishers.size();
    EXPECT_EQ(closed_line(), c.closed) << c.publishers.size();
  }
}

}  // namespace
}  // namespace korvane::testing
