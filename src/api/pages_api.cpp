#include "api/pages_api.hpp"

#include "api/services.hpp"
#include "auth/identity.hpp"
#include "common/off_loop.hpp"
#include "http/error_table.hpp"
#include "http/page_security.hpp"
#include "http/validation.hpp"
#include "rides/ride_page_data.hpp"
#include "rides/ride_pages.hpp"
#include "rides/ride_queries.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Request;
using http::Response;

const http::ErrorTable kPageErrors = {
    http::ErrorTable::map<RideNotFoundError>(404),
};

const http::Schema kPageQuery = {Field::string("token").or_default(""), Field::string("units").or_default("metric")};

// The rider of a page request: the `token` query member when non-empty, else the bearer
// token, checked like any session token; 401 otherwise.
db::User page_user(db::Session& db, const Services& services, const Request& request, std::string_view token) {
  std::optional<std::string_view> candidate;
  if (!token.empty()) {
    candidate = token;
  } else {
    candidate = bearer_token(request.header("Authorization"));
  }
  std::optional<db::User> user;
  if (candidate) user = authenticate_token(db, services.tokens, *candidate);
  if (!user) authentication_required();
  return *user;
}

// The page with the page security headers; `script_nonce` lets the summary's upload
// script run (and it may call the API).
Response page(std::string html, std::string_view script_nonce) {
  auto response = Response::html(std::move(html));
  http::add_page_security_headers(response, script_nonce);
  return response;
}

asio::awaitable<Response> ride_history_page(Request& request, Services& services) {
  const auto query = http::validate_query(request, kPageQuery);
  const std::string token = query.text("token");
  auto db = services.session();
  const auto user = page_user(db, services, request, token);
  const auto rows = history_rows(db, services.ride_store, user.id);
  co_return page(ride_pages::render_ride_history_html(rows, token, ride_pages::normalize_units(query.text("units"))),
                 http::new_script_nonce());
}

asio::awaitable<Response> ride_summary_page(Request& request, Services& services) {
  const auto query = http::validate_query(request, kPageQuery);
  auto db = services.session();
  const auto user = page_user(db, services, request, query.text("token"));
  static const http::Schema kPath = {Field::string("ride_id")};
  const auto rows = summary_page_rows(db, http::validate_path(request, kPath).text("ride_id"), user);
  if (!rows) throw RideNotFoundError();
  // The log is read and summarised on a worker thread: a long ride does not stall the loop.
  const auto data = co_await run_off_loop(services.log_readers, [&] { return summary_page_stats(*rows, services.ride_store); });
  ride_pages::SummaryPageContext context;
  context.token = query.text("token");
  context.units = ride_pages::normalize_units(query.text("units"));
  context.upload_offered = data.upload_offered;
  context.strava_web_base = services.settings.strava_web_base;
  context.script_nonce = http::new_script_nonce();
  co_return page(ride_pages::render_summary_html(data.ride, data.stats, context), context.script_nonce);
}

}  // namespace

void register_pages_routes(http::Router& router, Services& services) {
  auto routes = http::with_errors(router, kPageErrors, services);
  routes.get("/api/rides/history", ride_history_page);
  routes.get("/api/rides/{ride_id}/summary", ride_summary_page);
}

}  // namespace korvane
