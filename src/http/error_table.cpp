#include "http/error_table.hpp"

namespace korvane::http {

std::optional<HttpError> ErrorTable::translate(const std::exception& error) const {
  if (dynamic_cast<const HttpError*>(&error) != nullptr) return std::nullopt;
  for (const auto& rule : rules_) {
    if (!rule.matches(error)) continue;
    if (rule.build_detail != nullptr) return HttpError(rule.status, rule.build_detail(error));
    return HttpError(rule.status, rule.detail ? Json(*rule.detail) : Json(error.what()));
  }
  return std::nullopt;
}

Handler ErrorTable::wrap(Handler handler) const {
  // The router keeps the returned handler (and with it `handler`) for the life of the
  // server, so the coroutine may refer to both.
  return [this, handler = std::move(handler)](Request& request) -> boost::asio::awaitable<Response> {
    std::optional<HttpError> mapped;
    try {
      co_return co_await handler(request);
    } catch (const std::exception& error) {
      mapped = translate(error);
      if (!mapped) throw;
    }
    throw *mapped;
  };
}

}  // namespace korvane::http
