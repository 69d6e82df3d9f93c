// The classic catalogue endpoints over the wire, on a catalogue imported into the running
// server's own database and static directory.
#include "support/accounts.hpp"
#include "support/test_server.hpp"

#include "routes/classic_import.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace korvane {
namespace {

using korvane::testing::HttpResult;
using korvane::testing::TestServer;

class ClassicApiTest : public ::testing::Test {
 protected:
  // server_ is declared before token_, so the server is running when this initializer makes the
  // guest. Swapping the two members would use the server before it is built.
  ClassicApiTest() : token_(testing::new_guest(server_).token) {}

  HttpResult get(const std::string& target, bool signed_in = true) {
    return server_.get(target, signed_in ? TestServer::bearer(token_) : testing::HeaderList{});
  }

  // Imports the shipped sample catalogue (local tracks only) into the server.
  ClassicImportSummary import_sample() {
    const char* backend = std::getenv("KORVANE_CLOUD_BACKEND_DIR");
    // Without the environment variable nothing is imported, and a summary with zero imported is
    // returned. The browsing test skips on that.
    if (backend == nullptr || *backend == '\0') return {};
    ClassicImportSummary summary;
    // Imports on the server's own loop into its database, route service and classic static
    // directory, so the HTTP endpoints see the result.
    server_.on_loop([&](Services& state) -> boost::asio::awaitable<void> {
      ClassicImportOptions options;
      options.catalog_path = std::filesystem::path(backend) / "cloud" / "curated_routes" / "classic.yaml";
      options.static_dir = state.settings.classic_static_dir();
      summary = co_await import_classic_catalog(state.database, state.routes, std::move(options));
    });
    return summary;
  }

  TestServer server_;
  std::string token_;
};

// All three catalogue endpoints refuse a caller without a token, with the same 401 body.
TEST_F(ClassicApiTest, EveryEndpointNeedsASignedInCaller) {
  for (const std::string target : {"/api/routes/classic/catalog", "/api/routes/classic/pages/root",
                                   "/api/routes/classic/search?page_id=root&q=a"}) {
    const auto answer = get(target, false);
    EXPECT_EQ(answer.status, 401) << target;
    EXPECT_EQ(answer.body, R"({"detail":"Authentication required"})") << target;
  }
}

// Before any import the catalogue answers 503, while a page lookup answers 404.
TEST_F(ClassicApiTest, NothingPublishedYet) {
  const auto catalog = get("/api/routes/classic/catalog");
  EXPECT_EQ(catalog.status, 503);
  EXPECT_EQ(catalog.body, R"({"detail":"Classic Routes catalog has not been published"})");
  const auto page = get("/api/routes/classic/pages/root");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, R"({"detail":"Classic Routes page not found"})");
}

TEST_F(ClassicApiTest, ImportedCatalogueIsBrowsedSearchedAndItsThumbnailsServed) {
  const auto summary = import_sample();
  if (summary.imported == 0) GTEST_SKIP() << "KORVANE_CLOUD_BACKEND_DIR is not set (ctest sets it)";
  EXPECT_EQ(summary.failed, 0);

  const auto catalog = get("/api/routes/classic/catalog");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  const Json tree = catalog.json();
  EXPECT_EQ(tree.at("id"), "root");
  EXPECT_EQ(tree.at("title"), "Classic Rides");

  // The first ride anywhere in the tree, through its page.
  Json page_id;
  // Takes the first category under the root. That page's first item is expected to be an available
  // ride.
  for (const auto& item : tree.at("items")) {
    if (item.at("type") == "category") {
      page_id = item.at("id");
      break;
    }
  }
  ASSERT_TRUE(page_id.is_string());
  const auto page = get("/api/routes/classic/pages/" + page_id.get<std::string>());
  ASSERT_EQ(page.status, 200) << page.body;
  const Json ride = page.json().at("items").at(0);
  EXPECT_EQ(ride.at("type"), "ride");
  EXPECT_EQ(ride.at("available"), true);

  // The thumbnail URL from the ride is fetched as given, with the same token, and must be an SVG
  // document.
  const auto thumbnail = get(ride.at("thumbnail_url").get<std::string>());
  EXPECT_EQ(thumbnail.status, 200);
  EXPECT_TRUE(thumbnail.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << thumbnail.body;

  // The first four characters of the ride's title are the query, so at least that ride must be
  // found. The limit is 100 when none is sent.
  const auto word = ride.at("title").get<std::string>().substr(0, 4);
  const auto found = get("/api/routes/classic/search?page_id=root&q=" + word + "&sort=distance-desc");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_GE(found.json().at("total").get<int>(), 1);
  EXPECT_EQ(found.json().at("limit"), 100);

  struct Case {
    std::string target;
    int status;
    std::string detail_start;
  };
  // Only the start of each body is compared, since list-form details go on with msg, input and
  // ctx. A ride's id is not a page id, so it gets 404.
  const std::vector<Case> cases = {
      {"/api/routes/classic/search?page_id=root&q=%20%20", 400,
       R"({"detail":"Classic Routes search query cannot be empty"})"},
      {"/api/routes/classic/search?page_id=page:none&q=a", 404, R"({"detail":"Classic Routes page not found"})"},
      {"/api/routes/classic/pages/" + ride.at("id").get<std::string>(), 404,
       R"({"detail":"Classic Routes page not found"})"},
      {"/api/routes/classic/search?page_id=root&q=a&sort=fastest", 422, R"({"detail":[{"type":"literal_error")"},
      {"/api/routes/classic/search?page_id=root", 422,
       R"({"detail":[{"type":"missing","loc":["query","q"],"msg":"Field required")"},
      {"/api/routes/classic/search?page_id=" + std::string(65, 'p') + "&q=a", 422,
       R"({"detail":[{"type":"string_too_long","loc":["query","page_id"])"},
      {"/api/routes/classic/search?page_id=root&q=" + std::string(201, 'q'), 422,
       R"({"detail":[{"type":"string_too_long","loc":["query","q"])"},
  };
  for (const auto& c : cases) {
    const auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_TRUE(answer.body.starts_with(c.detail_start)) << c.target << "\n" << answer.body;
  }
}

}  // namespace
}  // namespace korvane
