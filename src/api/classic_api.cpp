#include "api/classic_api.hpp"

#include "api/account_guard.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
#include "http/json_schema.hpp"
#include "http/validation.hpp"
#include "routes/classic_browse.hpp"
#include "routes/classic_search_index.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

const http::ErrorTable kClassicErrors = {
    http::ErrorTable::map<ClassicCatalogNotPublishedError>(503),
    http::ErrorTable::map<ClassicPageNotFoundError>(404),
    http::ErrorTable::map<ClassicSearchQueryError>(400),
};

std::vector<std::string> sort_keys() { return {std::begin(kClassicSortKeys), std::end(kClassicSortKeys)}; }

const http::Schema kPagePath = {Field::string("page_id")};
const http::Schema kSearchQuery = {Field::string("page_id").require().min_len(1).max_len(64),
                                   Field::string("q").require().min_len(1).max_len(200),
                                   Field::string("sort").choices(sort_keys()).or_default("name-asc")};

asio::awaitable<Response> catalog(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  co_return Response::json(get_classic_catalog_payload(db));
}

asio::awaitable<Response> page(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  const auto page_id = http::validate_path(request, kPagePath).text("page_id");
  co_return Response::json(get_classic_page_payload(db, page_id));
}

asio::awaitable<Response> search(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kSearchQuery);
  co_return Response::json(
      services.classic_search.search(db, query.text("page_id"), query.text("q"), query.text("sort")));
}

}  // namespace

void register_classic_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kClassicErrors, services);
  namespace js = http::json_schema;
  using http::Access;
  const auto not_published = http::error(503, "\"Classic Routes catalog has not been published\"");
  const Json items = js::list(Json{{"type", "object"}});
  routes.get("/api/routes/classic/catalog", catalog,
             {.summary = "The classic catalogue's whole tree",
              .access = Access::SignedIn,
              .answers = {http::ok("The tree from its root category",
                                   js::object({{"type", js::text()}, {"id", js::text()}, {"title", js::text()},
                                               {"items", items}},
                                              {{"source_link", js::text()}})),
                          not_published}});
  routes.get("/api/routes/classic/search", search,
             {.summary = "Rides of the catalogue below a page whose texts match a query",
              .access = Access::SignedIn,
              .query = &kSearchQuery,
              .answers = {http::ok("The first matches in the order asked",
                                   js::object({{"items", items},
                                               {"total", js::integer()},
                                               {"limit", js::integer()},
                                               {"truncated", js::boolean()}})),
                          http::error(400, "\"Classic Routes search query cannot be empty\""),
                          http::error(404, "\"Classic Routes page not found\""), not_published}});
  routes.get("/api/routes/classic/pages/{page_id}", page,
             {.summary = "One page of the catalogue: its categories and rides",
              .access = Access::SignedIn,
              .path = &kPagePath,
              .answers = {http::ok("The page", js::object({{"id", js::text()}, {"title", js::text()}, {"items", items}},
                                                          {{"parent_id", js::text()}, {"source_link", js::text()}})),
                          http::error(404, "\"Classic Routes page not found\""), not_published}});
}

}  // namespace korvane
