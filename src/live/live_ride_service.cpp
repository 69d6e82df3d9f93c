#include "live/live_ride_service.hpp"

#include "common/iso_time.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "rides/ride_stats.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace korvane::live {
namespace {

namespace asio = boost::asio;
const log::Logger kLog("cloud.services.live_ride_service");
const log::Logger kBackfillLog("cloud.services.ride_summary_backfill");

double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A value that is null, not finite or negative counts as 0.0.
double clean(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 0.0) return 0.0;
  return *value;
}

bool is_listed_state(const std::string& state) {
  return state == "riding" || state == "coasting" || state == "finished";
}

// Undoes a finalizing mark however the operation ends.
class FinalizingMark {
 public:
  FinalizingMark(std::unordered_map<std::string, int>& counts, std::string ride_id)
      : counts_(counts), ride_id_(std::move(ride_id)) {
    ++counts_[ride_id_];
  }
  ~FinalizingMark() {
    auto it = counts_.find(ride_id_);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }
  FinalizingMark(const FinalizingMark&) = delete;
  FinalizingMark& operator=(const FinalizingMark&) = delete;

 private:
  std::unordered_map<std::string, int>& counts_;
  std::string ride_id_;
};

RideSample sample_from_snapshot(const RideSnapshotData& s, std::int64_t t_ms, const TotalStep& distance,
                                const TotalStep& elevation, const std::optional<std::string>& operation_id) {
  RideSample sample;
  sample.t_ms = t_ms;
  sample.wall_ts = iso_time::format(iso_time::now(), true);
  sample.lat = s.lat;
  sample.lng = s.lng;
  sample.elevation_m = s.elevation_m;
  sample.distance_m = s.distance_m;
  sample.speed_mps = s.v_mps;
  sample.grade_pct = s.grade_pct;
  sample.power_raw = s.power;
  sample.power_smoothed = s.power_smoothed;
  sample.cadence = s.cadence;
  sample.hr = s.heart_rate;
  sample.distance_delta_m = distance.delta;
  sample.elevation_gain_delta_m = elevation.delta;
  sample.seq = s.seq;
  sample.operation_id = operation_id;
  sample.distance_ridden_m = distance.total;
  sample.elevation_gain_m = elevation.total;
  return sample;
}

db::RideSummary summary_row(const std::string& ride_id, const RideSummaryStats& stats, const std::string& reason) {
  db::RideSummary row;
  row.ride_id = ride_id;
  row.distance_ridden_m = stats.distance_ridden_m;
  row.moving_time_s = stats.moving_time_s;
  row.total_time_s = stats.total_time_s;
  row.avg_speed_mps = stats.avg_speed_mps;
  row.max_speed_mps = stats.max_speed_mps;
  row.avg_power_w = stats.avg_power_w;
  row.max_power_w = stats.max_power_w;
  row.np_w = stats.np_w;
  row.avg_hr = stats.avg_hr;
  row.max_hr = stats.max_hr;
  row.calories = stats.calories;
  row.elevation_gain_m = stats.elevation_gain_m;
  row.end_reason = reason;
  return row;
}

}  // namespace

TotalStep advance_total(double current, std::optional<double> cumulative, double delta) {
  const double base = clean(current);
  if (cumulative && std::isfinite(*cumulative)) {
    const double total = std::max(base, clean(cumulative));
    return {total, total - base};
  }
  const double step = clean(delta);
  return {base + step, step};
}

LiveRideService::LiveRideService(asio::any_io_executor executor, db::Database& database,
                                 ConnectionManager& connections, const Settings& settings,
                                 RouteMessageBuilder route_messages)
    : executor_(executor),
      database_(database),
      connections_(connections),
      settings_(settings),
      route_messages_(std::move(route_messages)),
      store_(settings.storage_dir, settings.rides_storage_subdir),
      riders_(settings.nearby_radius_km),
      idle_timer_(executor),
      idle_task_done_(executor, true) {}

LiveRideService::~LiveRideService() = default;

AsyncMutex& LiveRideService::user_lock(const std::string& user_id) {
  auto& lock = user_locks_[user_id];
  if (!lock) lock = std::make_unique<AsyncMutex>();
  return *lock;
}

// ---------------------------------------------------------------------------------------
// Presence and snapshots

asio::awaitable<PresencePtr> LiveRideService::join_route(std::string route_id, std::string rider_id,
                                                         std::string name, double start_distance_m) {
  auto guard = co_await user_lock(rider_id).scoped_lock();
  if (is_user_revoked(rider_id)) throw RiderPermissionError();

  const auto route = get_route_payload(route_id);
  double lat = 0.0, lng = 0.0, grade = 0.0, elevation = 0.0, bearing = 0.0;
  const auto& points = route->message["points"];
  if (points.is_array() && !points.empty()) {
    const auto& first = points.front();
    const auto number = [&first](const char* key) {
      auto it = first.find(key);
      return it != first.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    lat = number("lat");
    lng = number("lng");
    grade = number("grade_pct");
    elevation = number("elevation_m");
    bearing = number("bearing_deg");
  }

  db::Ride ride;
  ride.user_id = rider_id;
  ride.route_id = route_id;
  {
    auto session = database_.session();
    co_await session.begin_write();
    db::insert(session, ride);
    session.commit();
  }
  store_.open(ride.id);

  auto presence = std::make_shared<RiderPresence>();
  presence->rider_id = rider_id;
  presence->name = name;
  presence->route_id = route_id;
  presence->ride_id = ride.id;
  presence->lat = lat;
  presence->lng = lng;
  presence->bearing = bearing;
  presence->elevation_m = elevation;
  presence->grade_pct = grade;
  presence->distance_m = start_distance_m;
  presence->joined_at = presence->last_snapshot_at = monotonic_now();
  riders_.add(presence);
  co_return presence;
}

asio::awaitable<PresencePtr> LiveRideService::resume_route(std::string route_id, std::string rider_id,
                                                           std::string name, std::optional<std::string> ride_id) {
  auto guard = co_await user_lock(rider_id).scoped_lock();
  if (is_user_revoked(rider_id)) throw RiderPermissionError();
  PresencePtr chosen;
  if (ride_id) {
    auto candidate = riders_.find(*ride_id);
    if (candidate && candidate->rider_id == rider_id && candidate->route_id == route_id) chosen = candidate;
  }
  if (!chosen) {
    for (const auto& presence : riders_.in_order()) {
      if (presence->rider_id != rider_id || presence->route_id != route_id) continue;
      if (!chosen || presence->last_snapshot_at > chosen->last_snapshot_at) chosen = presence;
    }
  }
  if (!chosen) co_return nullptr;
  chosen->name = name;
  chosen->identity_changed();
  if (chosen->state == "dropped") chosen->state = "coasting";
  chosen->last_snapshot_at = monotonic_now();
  co_return chosen;
}

void LiveRideService::drop_rider(const std::string& ride_id) {
  if (auto presence = riders_.find(ride_id)) presence->state = "dropped";
}

asio::awaitable<PresencePtr> LiveRideService::ingest_snapshot(std::string ride_id, RideSnapshotData values) {
  auto presence = riders_.find(ride_id);
  if (!presence) co_return nullptr;
  values.route_id = presence->route_id;
  const auto rider_id = presence->rider_id;
  auto guard = co_await user_lock(rider_id).scoped_lock();
  auto current = riders_.find(ride_id);
  if (!current || current->rider_id != rider_id) co_return nullptr;
  co_return record_snapshot(current, values, std::nullopt, true);
}

PresencePtr LiveRideService::record_snapshot(const PresencePtr& presence, const RideSnapshotData& s,
                                             const std::optional<std::string>& operation_id, bool answer) {
  if (riders_.find(presence->ride_id) != presence) return nullptr;
  if (s.seq <= presence->last_seq) return presence;

  const auto distance = advance_total(presence->distance_ridden_m, s.distance_ridden_m, s.distance_delta_m);
  const auto elevation = advance_total(presence->elevation_gain_m, s.elevation_gain_m, s.elevation_gain_delta_m);
  const double now = monotonic_now();
  const auto t_ms = static_cast<std::int64_t>((now - presence->joined_at) * 1000.0);
  const auto sample = sample_from_snapshot(s, t_ms, distance, elevation, operation_id);
  if (operation_id) {
    store_.append_once(presence->ride_id, sample, *operation_id);
  } else {
    store_.append(presence->ride_id, std::span<const RideSample>(&sample, 1));
  }

  presence->last_seq = s.seq;
  presence->last_snapshot_at = now;
  presence->distance_m = s.distance_m;
  riders_.move(*presence, s.lat, s.lng);
  presence->bearing = s.bearing;
  presence->elevation_m = s.elevation_m;
  presence->v_mps = s.v_mps;
  presence->power_raw = s.power;
  presence->power_smoothed = s.power_smoothed;
  presence->cadence = s.cadence;
  presence->heart_rate = s.heart_rate;
  presence->grade_pct = s.grade_pct;
  presence->state = s.state;
  presence->distance_ridden_m = distance.total;
  presence->elevation_gain_m = elevation.total;

  if (answer) send_nearby(*presence);
  return presence;
}

Json LiveRideService::nearby_rider_json(const RiderPresence& p) {
  Json rider = Json::object();
  rider["id"] = p.ride_id;
  rider["rider_id"] = p.rider_id;
  rider["ride_id"] = p.ride_id;
  rider["name"] = p.name;
  rider["route_id"] = p.route_id;
  rider["lat"] = p.lat;
  rider["lng"] = p.lng;
  rider["bearing"] = p.bearing;
  rider["speed_mps"] = p.v_mps;
  rider["power"] = p.power_smoothed;
  rider["distance_m"] = p.distance_m;
  rider["grade_pct"] = p.grade_pct;
  rider["state"] = p.state;
  return rider;
}

const std::string& LiveRideService::nearby_rider_text(const RiderPresence& p) {
  auto& entry = p.nearby_entry;
  const double numbers[] = {p.lat, p.lng, p.bearing, p.v_mps, p.power_smoothed, p.distance_m, p.grade_pct};
  static_assert(sizeof numbers == sizeof entry.numbers);
  // Numbers are compared bit for bit: -0.0 and 0.0 are written differently, and a NaN
  // stays equal to itself.
  if (entry.made && entry.identity_revision == p.identity_revision && entry.state == p.state &&
      std::memcmp(numbers, entry.numbers, sizeof numbers) == 0) {
    return entry.text;
  }

  entry.made = false;
  // The layout of json_text::ws(nearby_rider_json(p)), written without building the document.
  std::string& out = entry.text;
  out.clear();
  const auto text_member = [&out](std::string_view key, const std::string& value) {
    out += key;
    json_text::append_string(out, value, false);
  };
  const auto number_member = [&out](std::string_view key, double value) {
    out += key;
    if (std::isfinite(value)) {
      json_text::append_double(out, value);
    } else if (std::isnan(value)) {
      out += "NaN";
    } else {
      out += value > 0 ? "Infinity" : "-Infinity";
    }
  };
  text_member(R"({"id":)", p.ride_id);
  text_member(R"(,"rider_id":)", p.rider_id);
  text_member(R"(,"ride_id":)", p.ride_id);
  text_member(R"(,"name":)", p.name);
  text_member(R"(,"route_id":)", p.route_id);
  number_member(R"(,"lat":)", p.lat);
  number_member(R"(,"lng":)", p.lng);
  number_member(R"(,"bearing":)", p.bearing);
  number_member(R"(,"speed_mps":)", p.v_mps);
  number_member(R"(,"power":)", p.power_smoothed);
  number_member(R"(,"distance_m":)", p.distance_m);
  number_member(R"(,"grade_pct":)", p.grade_pct);
  text_member(R"(,"state":)", p.state);
  out += '}';
  std::memcpy(entry.numbers, numbers, sizeof numbers);
  entry.state = p.state;
  entry.identity_revision = p.identity_revision;
  entry.made = true;
  return entry.text;
}

template <class Visit>
void LiveRideService::for_each_nearby(const RiderPresence& presence, double radius_km, Visit&& visit) const {
  // The map holds one presence per ride id, so "another ride" is "another presence than the
  // map's one for this ride", a pointer comparison instead of reading both ride ids.
  const RiderPresence* const same_ride = riders_.find(presence.ride_id).get();
  riders_.nearby(
      presence.lat, presence.lng, radius_km,
      [same_ride, &presence](const RiderPresence& other) {
        return &other != same_ride && is_listed_state(other.state) && other.rider_id != presence.rider_id;
      },
      visit);
}

std::vector<PresencePtr> LiveRideService::find_nearby_riders(const RiderPresence& presence, double radius_km) const {
  std::vector<PresencePtr> nearby;
  for_each_nearby(presence, radius_km,
                  [&](const RiderPresence& other) { nearby.push_back(riders_.find(other.ride_id)); });
  return nearby;
}

void LiveRideService::send_nearby(const RiderPresence& presence) {
  static constexpr std::string_view kHead = R"({"type":"nearby_riders","riders":[)";
  // A crowded answer runs to tens of kilobytes: it is sized after the previous answer, so
  // it rarely grows, and handed to the connection's queue without a copy.
  std::string message;
  message.reserve(answer_size_hint_ + answer_size_hint_ / 4);
  message.assign(kHead);
  for_each_nearby(presence, settings_.nearby_radius_km, [&message](const RiderPresence& other) {
    if (message.size() > kHead.size()) message += ',';
    message += nearby_rider_text(other);
  });
  message += "]}";
  answer_size_hint_ = message.size();
  connections_.send_text_to_user(presence.rider_id, std::move(message));
}

asio::awaitable<PresencePtr> LiveRideService::reset_ride_start(std::string ride_id, std::string user_id,
                                                               std::optional<double> distance_m) {
  auto guard = co_await user_lock(user_id).scoped_lock();
  if (is_user_revoked(user_id)) co_return nullptr;
  auto presence = riders_.find(ride_id);
  if (!presence || presence->rider_id != user_id) co_return nullptr;
  presence->joined_at = presence->last_snapshot_at = monotonic_now();
  presence->distance_ridden_m = 0.0;
  presence->elevation_gain_m = 0.0;
  if (distance_m) presence->distance_m = *distance_m;
  store_.truncate(ride_id);
  co_return presence;
}

asio::awaitable<std::optional<std::vector<PresencePtr>>> LiveRideService::revoke_user(std::string user_id) {
  auto guard = co_await user_lock(user_id).scoped_lock();
  if (is_user_revoked(user_id)) co_return std::nullopt;
  revoked_.insert(user_id);
  std::vector<PresencePtr> removed;
  for (const auto& presence : riders_.snapshot()) {
    if (presence->rider_id == user_id) removed.push_back(riders_.erase(presence->ride_id));
  }
  co_return removed;
}

asio::awaitable<void> LiveRideService::restore_user_after_failed_deletion(std::string user_id,
                                                                          std::vector<PresencePtr> presences) {
  auto guard = co_await user_lock(user_id).scoped_lock();
  revoked_.erase(user_id);
  for (const auto& presence : presences) {
    if (!riders_.contains(presence->ride_id)) riders_.add(presence);
  }
}

asio::awaitable<void> LiveRideService::update_rider_identity(std::string ride_id, std::string user_id,
                                                             std::string name) {
  if (auto presence = riders_.find(ride_id)) {
    presence->rider_id = user_id;
    presence->name = name;
    presence->identity_changed();
  }
  auto session = database_.session();
  co_await session.begin_write();
  db::update(session, "rides", db::Changes().set("user_id", user_id), "id = ?", ride_id);
  session.commit();
}

PresencePtr LiveRideService::get_rider_by_user_id(const std::string& user_id) const {
  for (const auto& presence : riders_.in_order()) {
    if (presence->rider_id == user_id) return presence;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Routes

std::shared_ptr<const RouteMessage> LiveRideService::get_route_payload(const std::string& route_id) {
  if (auto it = route_payloads_.find(route_id); it != route_payloads_.end()) return it->second;
  auto session = database_.session();
  auto route = db::find<db::Route>(session, route_id);
  if (!route) {
    auto message = empty_route_message(route_id);
    auto text = json_text::ws(message);
    return std::make_shared<const RouteMessage>(RouteMessage{std::move(message), std::move(text)});
  }
  auto message = route_messages_(session, *route);
  auto text = json_text::ws(message);
  auto cached = std::make_shared<const RouteMessage>(RouteMessage{std::move(message), std::move(text)});
  route_payloads_[route_id] = cached;
  return cached;
}

void LiveRideService::invalidate_route_payload(const std::string& route_id) {
  route_payloads_.erase(route_id);
  route_summaries_.erase(route_id);
}

std::map<std::string, RouteSummary> LiveRideService::get_route_summaries(const std::vector<std::string>& route_ids) {
  std::set<std::string> missing;
  for (const auto& id : route_ids) {
    if (!route_summaries_.contains(id)) missing.insert(id);
  }
  if (!missing.empty()) {
    auto session = database_.session();
    std::string sql = "SELECT id, name, total_distance_m, total_elevation_m FROM routes WHERE id IN (";
    std::vector<db::Value> params;
    for (const auto& id : missing) {
      sql += params.empty() ? "?" : ", ?";
      params.emplace_back(id);
    }
    sql += ")";
    for (const auto& row : session.query(sql, std::span<const db::Value>(params))) {
      RouteSummary summary{row.get<std::string>(0), row.get<std::string>(1),
                           row.get<std::optional<double>>(2).value_or(0.0),
                           row.get<std::optional<double>>(3).value_or(0.0)};
      missing.erase(summary.route_id);
      route_summaries_[summary.route_id] = std::move(summary);
    }
    for (const auto& id : missing) route_summaries_[id] = RouteSummary{id, "Unknown Route", 0.0, 0.0};
  }
  std::map<std::string, RouteSummary> result;
  for (const auto& id : route_ids) result[id] = route_summaries_.at(id);
  return result;
}

bool LiveRideService::route_exists(const std::string& route_id) {
  if (route_summaries_.contains(route_id)) return true;
  auto session = database_.session();
  return session.scalar<std::int64_t>("SELECT 1 FROM routes WHERE id = ?", route_id).has_value();
}

Json LiveRideService::list_live_riders(const std::optional<std::string>& exclude_user_id) {
  std::vector<PresencePtr> presences;
  for (const auto& presence : riders_.in_order()) {
    if (!exclude_user_id || presence->rider_id != *exclude_user_id) presences.push_back(presence);
  }
  std::vector<std::string> route_ids;
  for (const auto& p : presences) route_ids.push_back(p->route_id);
  const auto summaries = get_route_summaries(route_ids);

  struct Entry {
    std::string route_key, name_key;
    Json json;
  };
  std::vector<Entry> entries;
  for (const auto& p : presences) {
    const auto& route = summaries.at(p->route_id);
    double percent = 0.0;
    if (route.total_distance_m > 0.0) {
      percent = std::clamp(p->distance_m / route.total_distance_m * 100.0, 0.0, 100.0);
    }
    Json item = Json::object();
    item["rider_id"] = p->rider_id;
    item["name"] = p->name;
    item["ride_id"] = p->ride_id;
    item["route_id"] = p->route_id;
    item["route_name"] = route.name;
    item["route_total_distance_m"] = route.total_distance_m;
    item["route_total_elevation_m"] = route.total_elevation_m;
    item["distance_m"] = p->distance_m;
    item["elevation_gain_m"] = p->elevation_gain_m;
    item["progress_distance_m"] = p->distance_m;
    item["progress_percent"] = percent;
    item["state"] = p->state;
    entries.push_back({text::to_lower_ascii(route.name), text::to_lower_ascii(p->name), std::move(item)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.route_key != b.route_key) return a.route_key < b.route_key;
    return a.name_key < b.name_key;
  });
  Json out = Json::array();
  for (auto& entry : entries) out.push_back(std::move(entry.json));
  return out;
}

// ---------------------------------------------------------------------------------------
// Ending rides

bool LiveRideService::is_ride_active_or_finalizing(const std::string& ride_id) const {
  return riders_.contains(ride_id) || finalizing_.contains(ride_id);
}

void LiveRideService::end_finalizing(const std::string& ride_id) {
  auto it = finalizing_.find(ride_id);
  if (it != finalizing_.end() && --it->second <= 0) finalizing_.erase(it);
}

void LiveRideService::put_back(const PresencePtr& presence) {
  if (is_user_revoked(presence->rider_id) || riders_.contains(presence->ride_id)) return;
  riders_.add(presence);
}

asio::awaitable<RideFinalizationResult> LiveRideService::finalize_ride_for_user(
    std::string user_id, std::string ride_id, std::string reason, std::optional<std::string> operation_id,
    std::optional<RideSnapshotData> final_snapshot) {
  FinalizingMark mark(finalizing_, ride_id);
  auto guard = co_await user_lock(user_id).scoped_lock();

  std::optional<db::Ride> ride;
  {
    auto session = database_.session();
    ride = db::find<db::Ride>(session, ride_id);
  }
  if (!ride || ride->user_id != user_id) throw RideFinalizationAccessError("ride does not exist for this user");
  if (ride->finalization_operation_id) {
    if (operation_id == ride->finalization_operation_id) {
      co_return RideFinalizationResult{ride_id, ride->route_id, ride->finalization_operation_id, false};
    }
    if (operation_id) throw RideFinalizationConflictError("ride was finalized by a different operation");
  }
  if (final_snapshot && final_snapshot->route_id != ride->route_id) {
    throw RideFinalizationAccessError("final snapshot route does not match ride");
  }

  auto presence = riders_.find(ride_id);
  if (presence && presence->rider_id != user_id) {
    throw RideFinalizationAccessError("ride does not exist for this user");
  }
  bool changed = false;
  if (presence) {
    if (final_snapshot) record_snapshot(presence, *final_snapshot, operation_id, false);
    if (riders_.find(ride_id) == presence) {
      riders_.erase(ride_id);
      try {
        co_await finalize_live(presence, reason, operation_id);
      } catch (...) {
        put_back(presence);
        throw;
      }
      changed = true;
    } else {
      presence.reset();
    }
  }
  if (!presence) {
    changed = co_await finalize_persisted(user_id, ride_id, reason, operation_id, final_snapshot, std::nullopt,
                                          std::nullopt, std::nullopt);
  }
  co_return RideFinalizationResult{ride_id, ride->route_id,
                                   operation_id ? operation_id : ride->finalization_operation_id, changed};
}

asio::awaitable<void> LiveRideService::leave_route(std::string ride_id) { co_await end_ride(ride_id, "disconnect"); }

asio::awaitable<void> LiveRideService::end_ride(std::string ride_id, std::string reason) {
  auto presence = riders_.find(ride_id);
  if (!presence) co_return;
  auto guard = co_await user_lock(presence->rider_id).scoped_lock();
  auto current = riders_.find(ride_id);
  if (!current) co_return;
  FinalizingMark mark(finalizing_, ride_id);
  riders_.erase(ride_id);
  if (is_user_revoked(current->rider_id)) co_return;
  try {
    co_await finalize_live(current, reason, std::nullopt);
  } catch (...) {
    put_back(current);
    throw;
  }
}

asio::awaitable<void> LiveRideService::finalize_live(PresencePtr presence, std::string reason,
                                                     std::optional<std::string> operation_id) {
  const double duration = std::max(0.0, monotonic_now() - presence->joined_at);
  co_await finalize_persisted(presence->rider_id, presence->ride_id, reason, operation_id, std::nullopt,
                              presence->distance_ridden_m, presence->elevation_gain_m, duration);
}

asio::awaitable<bool> LiveRideService::finalize_persisted(std::string user_id, std::string ride_id,
                                                          std::string reason,
                                                          std::optional<std::string> operation_id,
                                                          std::optional<RideSnapshotData> final_snapshot,
                                                          std::optional<double> total_distance,
                                                          std::optional<double> total_elevation,
                                                          std::optional<double> duration_s) {
  auto session = database_.session();
  co_await session.begin_write();
  auto ride = db::find<db::Ride>(session, ride_id);
  if (!ride || ride->user_id != user_id) throw RideFinalizationAccessError("ride does not exist for this user");
  if (ride->finalization_operation_id) {
    if (operation_id == ride->finalization_operation_id) co_return false;
    if (operation_id) throw RideFinalizationConflictError("ride was finalized by a different operation");
  }
  if (ride->status == "ended" && !operation_id && !final_snapshot) co_return false;

  auto existing = db::find<db::RideSummary>(session, ride_id);
  auto samples = store_.read_all(ride_id);
  const auto first_pass = compute_ride_summary(samples);

  double stored_distance = std::max(first_pass.distance_ridden_m, clean(total_distance));
  double stored_elevation = std::max(first_pass.elevation_gain_m, clean(total_elevation));
  for (const auto& sample : samples) {
    stored_distance = std::max(stored_distance, clean(sample.distance_ridden_m));
    stored_elevation = std::max(stored_elevation, clean(sample.elevation_gain_m));
  }
  if (existing) {
    stored_distance = std::max(stored_distance, clean(existing->distance_ridden_m));
    stored_elevation = std::max(stored_elevation, clean(existing->elevation_gain_m));
  }
  double final_distance = stored_distance;
  double final_elevation = stored_elevation;

  if (final_snapshot) {
    const bool already_logged = std::any_of(samples.begin(), samples.end(), [&](const RideSample& sample) {
      return sample.operation_id.has_value() && sample.operation_id == operation_id;
    });
    if (!already_logged) {
      const auto distance = advance_total(stored_distance, final_snapshot->distance_ridden_m,
                                          final_snapshot->distance_delta_m);
      const auto elevation = advance_total(stored_elevation, final_snapshot->elevation_gain_m,
                                           final_snapshot->elevation_gain_delta_m);
      const std::int64_t t_ms = samples.empty()
                                    ? static_cast<std::int64_t>(std::max(0.0, ride->duration_s) * 1000.0)
                                    : samples.back().t_ms + 1;
      auto sample = sample_from_snapshot(*final_snapshot, t_ms, distance, elevation, operation_id);
      bool written = true;
      if (operation_id) {
        written = store_.append_once(ride_id, sample, *operation_id);
      } else {
        store_.append(ride_id, std::span<const RideSample>(&sample, 1));
      }
      if (written) samples.push_back(std::move(sample));
      final_distance = distance.total;
      final_elevation = elevation.total;
    }
  }

  const auto stats = compute_ride_summary(samples, final_distance, final_elevation);
  auto row = summary_row(ride_id, stats, reason);
  if (existing) {
    db::update(session, "ride_summary",
               db::Changes()
                   .set("distance_ridden_m", row.distance_ridden_m)
                   .set("moving_time_s", row.moving_time_s)
                   .set("total_time_s", row.total_time_s)
                   .set("avg_speed_mps", row.avg_speed_mps)
                   .set("max_speed_mps", row.max_speed_mps)
                   .set("avg_power_w", row.avg_power_w)
                   .set("max_power_w", row.max_power_w)
                   .set("np_w", row.np_w)
                   .set("avg_hr", row.avg_hr)
                   .set("max_hr", row.max_hr)
                   .set("calories", row.calories)
                   .set("elevation_gain_m", row.elevation_gain_m)
                   .set("end_reason", row.end_reason),
               "ride_id = ?", ride_id);
  } else {
    db::insert(session, row);
  }

  db::Changes changes;
  if (ride->status != "ended") {
    const auto now = iso_time::now();
    double duration = 0.0;
    if (duration_s) {
      duration = *duration_s;
    } else if (ride->started_at) {
      duration = std::chrono::duration<double>(now - *ride->started_at).count();
    }
    changes.set("ended_at", now).set("duration_s", std::max(0.0, duration));
  }
  changes.set("status", "ended");
  if (operation_id) changes.set("finalization_operation_id", *operation_id);
  db::update(session, "rides", changes, "id = ?", ride_id);
  session.commit();
  co_return true;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void LiveRideService::start() {
  store_.ensure_dir();
  running_ = true;
  if (idle_task_running_) return;
  idle_task_running_ = true;
  idle_task_done_.clear();
  asio::co_spawn(executor_, idle_loop(), [this](std::exception_ptr error) {
    idle_task_running_ = false;
    idle_task_done_.set();
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;
        kLog.exception("live ride checkpoint task stopped unexpectedly");
      } catch (...) {
        kLog.exception("live ride checkpoint task stopped unexpectedly");
      }
    }
  });
}

asio::awaitable<void> LiveRideService::idle_loop() {
  const auto interval = std::chrono::duration<double>(settings_.checkpoint_interval_s);
  while (running_) {
    idle_timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
    boost::system::error_code ec;
    co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !running_) co_return;
    const double now = monotonic_now();
    for (const auto& presence : riders_.snapshot()) {
      const double idle_for = now - presence->last_snapshot_at;
      if (idle_for <= settings_.ride_idle_timeout_s) continue;
      kLog.info("idle timeout: rider_id=%s ride_id=%s idle_for_s=%.1f timeout_s=%.1f", presence->rider_id,
                presence->ride_id, idle_for, settings_.ride_idle_timeout_s);
      try {
        co_await end_ride(presence->ride_id, "idle_timeout");
      } catch (...) {
        kLog.exception("idle timeout cleanup failed: rider_id=%s ride_id=%s", presence->rider_id, presence->ride_id);
      }
    }
  }
}

asio::awaitable<void> LiveRideService::stop() {
  running_ = false;
  for (const auto& presence : riders_.snapshot()) co_await end_ride(presence->ride_id, "shutdown");
  idle_timer_.cancel();
  if (idle_task_running_) co_await idle_task_done_.wait();
}

asio::awaitable<int> LiveRideService::backfill_ride_summaries(db::Database& database, const RideStore& store) {
  auto session = database.session();
  std::set<std::string> summarised;
  for (const auto& row : session.query("SELECT ride_id FROM ride_summary")) summarised.insert(row.get<std::string>(0));
  const auto ended = db::select<db::Ride>(session, "WHERE status = ?", "ended");
  int inserted = 0;
  for (const auto& ride : ended) {
    if (summarised.contains(ride.id)) continue;
    const auto samples = store.read_all(ride.id);
    db::RideSummary row;
    if (samples.empty()) {
      row.ride_id = ride.id;
      row.end_reason = "backfill_nodata";
    } else {
      row = summary_row(ride.id, compute_ride_summary(samples), "backfill");
    }
    row.finalized_at = iso_time::now();
    co_await session.begin_write();
    db::insert(session, row);
    ++inserted;
  }
  if (inserted > 0) {
    session.commit();
    kBackfillLog.info("ride_summary backfill: inserted %d rows", inserted);
  }
  co_return inserted;
}

}  // namespace korvane::live
