#include "routes/strava_geometry.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

StravaRouteDetail detail_answer(const StravaRouteQuery& query, const db::Route& route,
                                std::vector<RouteInputPoint> points, std::optional<Json> detail,
                                std::optional<Json> streams) {
  StravaRouteDetail out{.source_id = query.source_id,
                        .name = route.name,
                        .points = std::move(points),
                        .total_distance_m = route.total_distance_m,
                        .total_elevation_m = route.total_elevation_m};
  if (detail && detail->is_object()) out.detail_payload = std::move(detail);
  if (streams && streams->is_object()) out.streams_payload = std::move(streams);
  return out;
}

}  // namespace

Json normalize_stream_set(const std::optional<Json>& streams) {
  Json set = Json::object();
  if (!streams) return set;
  if (streams->is_object()) {
    for (const auto& [key, value] : streams->items()) {
      if (value.is_object()) set[key] = value;
    }
  } else if (streams->is_array()) {
    for (const Json& element : *streams) {
      if (!element.is_object()) continue;
      const auto type = element.find("type");
      if (type == element.end() || !type->is_string()) continue;
      set[type->get<std::string>()] = element;
    }
  }
  return set;
}

std::vector<RouteInputPoint> points_from_payloads(const Json& detail, const std::optional<Json>& streams) {
  if (!detail.is_object()) throw RouteGeometryError("Route detail payload is missing");

  const Json set = normalize_stream_set(streams);
  const auto data_of = [&](std::string_view type) -> const Json* {
    const auto entry = set.find(type);
    if (entry == set.end()) return nullptr;
    const auto data = entry->find("data");
    return data != entry->end() && data->is_array() ? &*data : nullptr;
  };
  if (const auto latlng = set.find("latlng"); latlng != set.end() && !latlng->empty()) {
    static const Json kEmpty = Json::array();
    const Json* coordinates = data_of("latlng");
    const Json* altitude = data_of("altitude");
    if (coordinates == nullptr) coordinates = &kEmpty;
    std::vector<RouteInputPoint> points;
    points.reserve(coordinates->size());
    for (std::size_t i = 0; i < coordinates->size(); ++i) {
      const Json& pair = (*coordinates)[i];
      if (!pair.is_array() || pair.size() < 2 || !pair[0].is_number() || !pair[1].is_number()) {
        throw RouteGeometryError("Route stream holds a point that is not a latitude and longitude");
      }
      RouteInputPoint point{pair[0].get<double>(), pair[1].get<double>(), std::nullopt};
      if (altitude != nullptr && altitude->size() > i && (*altitude)[i].is_number()) {
        point.elevation_m = (*altitude)[i].get<double>();
      }
      points.push_back(point);
    }
    return points;
  }

  if (const auto listed = detail.find("points"); listed != detail.end() && listed->is_array()) {
    std::vector<RouteInputPoint> points;
    for (const Json& element : *listed) {
      if (!element.is_object()) continue;
      const auto lat = element.find("lat");
      const auto lng = element.find("lng");
      if (lat == element.end() || lng == element.end() || !lat->is_number() || !lng->is_number()) continue;
      RouteInputPoint point{lat->get<double>(), lng->get<double>(), std::nullopt};
      if (const auto elevation = element.find("elevation_m"); elevation != element.end() && elevation->is_number()) {
        point.elevation_m = elevation->get<double>();
      }
      points.push_back(point);
    }
    if (!points.empty()) return points;
  }

  if (const auto map = detail.find("map"); map != detail.end() && map->is_object()) {
    for (const char* key : {"polyline", "summary_polyline"}) {
      const auto value = map->find(key);
      if (value != map->end() && value->is_string() && !value->get_ref<const std::string&>().empty()) {
        return decode_polyline(value->get<std::string>());
      }
    }
  }
  throw RouteGeometryError("Route payload does not include geometry");
}

asio::awaitable<StravaRouteDetail> get_strava_route_detail(const StravaService& strava, db::Session& db,
                                                           StravaRouteQuery query) {
  if (has_text(query.polyline)) {
    co_return StravaRouteDetail{
        .source_id = query.source_id,
        .name = has_text(query.name) ? *query.name : "Strava Route " + query.source_id,
        .points = decode_polyline(*query.polyline),
        .total_distance_m = query.total_distance_m,
        .total_elevation_m = query.total_elevation_m,
    };
  }

  if (!query.force_reload) {
    if (auto cached = strava.cached_route(db, query.user_id, query.source_id)) {
      auto points = points_from_payloads(cached->detail.value_or(Json()), cached->streams);
      co_return detail_answer(query, cached->row, std::move(points), std::move(cached->detail),
                              std::move(cached->streams));
    }
  }

  auto payloads = co_await strava.fetch_route_payloads(db, query.user_id, query.source_id);
  auto points = points_from_payloads(payloads.detail, payloads.streams);
  const db::Route stored =
      co_await strava.store_route_payloads(db, query.user_id, query.source_id, payloads.detail, payloads.streams);
  co_return detail_answer(query, stored, std::move(points), std::move(payloads.detail), std::move(payloads.streams));
}

}  // namespace korvane
