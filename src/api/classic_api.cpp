/*
 * Exposes the published classic catalogue read-only: the whole tree, a single page, and a search
 * within a page. Each handler calls signed_in_user only to require a signed-in caller. Its id is
 * discarded and nothing is committed, so the guard it installs never runs. Unpublished catalogues,
 * unknown pages and rejected queries become 503, 404 and 400 through kClassicErrors.
 */
#include "api/classic_api.hpp"

#include "api/account_guard.hpp"
#include "api/services.hpp"
#include "auth/identity.hpp"
#include "http/error_table.hpp"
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

// Copies the fixed sort-key array into the vector that Field::choices takes.
std::vector<std::string> sort_keys() { return {std::begin(kClassicSortKeys), std::end(kClassicSortKeys)}; }

asio::awaitable<Response> catalog(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  co_return Response::json(get_classic_catalog_payload(db));
}

asio::awaitable<Response> page(Request& request, Services& services) {
  auto db = services.session();
  signed_in_user(services, db, request);
  // Built on the first request only; page_id comes from the {page_id} path segment.
  static const http::Schema kPath = {Field::string("page_id")};
  const auto page_id = http::validate_path(request, kPath).text("page_id");
  co_return Response::json(get_classic_page_payload(db, page_id));
}

asio::awaitable<Response> search(Request& request, Services& services) {
  // page_id must hold between 1 and 64 characters and q between 1 and 200. A sort outside
  // sort_keys() is refused, and an absent one becomes name-asc.
  static const http::Schema kQuery = {Field::string("page_id").require().min_len(1).max_len(64),
                                      Field::string("q").require().min_len(1).max_len(200),
                                      Field::string("sort").choices(sort_keys()).or_default("name-asc")};
  auto db = services.session();
  // Sign-in is checked before the query is validated, so an unsigned request answers 401 even when
  // its query is bad.
  signed_in_user(services, db, request);
  const auto query = http::validate_query(request, kQuery);
  co_return Response::json(
      services.classic_search.search(db, query.text("page_id"), query.text("q"), query.text("sort")));
}

}  // namespace

void register_classic_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kClassicErrors, services);
  routes.get("/api/routes/classic/catalog", catalog);
  routes.get("/api/routes/classic/search", search);
  routes.get("/api/routes/classic/pages/{page_id}", page);
}

}  // namespace korvane
