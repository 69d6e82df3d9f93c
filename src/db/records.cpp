#include "db/records.hpp"

#include "common/crypto.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace korvane::db {

namespace {

using AllRecords =
    std::tuple<User, UserAuthProvider, StravaToken, DeviceInstallation, RiderProfile, Route, Activity, Ride,
               RideSummary, RideSession, SessionRider, ClientSession, AnalyticsEvent, RideEnvironment, ClientMessage,
               ClientMessageDelivery, DialogDismissal, ClassicCatalogNode, StravaSignIn>;

struct TableInfo {
  std::string_view name;
  std::string_view touched;
  std::vector<std::string_view> columns;
};

// Looks a table up among the records; null for a table the server has no record of.
const TableInfo* table_info(std::string_view table) {
  static const std::vector<TableInfo> infos = [] {
    std::vector<TableInfo> out;
    std::apply(
        [&]<class... R>(const R&...) {
          (out.push_back({R::kTable, R::kTouched, detail::column_names<R>()}), ...);
        },
        AllRecords{});
    return out;
  }();
  const auto it = std::find_if(infos.begin(), infos.end(), [&](const TableInfo& info) { return info.name == table; });
  return it == infos.end() ? nullptr : &*it;
}

}  // namespace

namespace detail {

std::string join_columns(const std::vector<std::string_view>& names, std::string_view alias) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) {
      out += alias;
      out += '.';
    }
    out += name;
  }
  return out;
}

std::string generate_id() { return crypto::uuid4(); }

}  // namespace detail

Changes& Changes::set(std::string_view column, Value value) {
  assignments_.push_back({std::string(column), "?", {std::move(value)}});
  return *this;
}

bool Changes::assigns(std::string_view column) const {
  return std::any_of(assignments_.begin(), assignments_.end(), [&](const auto& a) { return a.column == column; });
}

std::string_view touched_column(std::string_view table) {
  const auto info = table_info(table);
  return info ? info->touched : std::string_view();
}

std::int64_t update(Session& session, std::string_view table, const Changes& changes, std::string_view where,
                    std::span<const Value> where_params) {
  const auto info = table_info(table);
  if (!info) throw std::invalid_argument("update of an unknown table: " + std::string(table));
  if (changes.empty()) throw std::invalid_argument("update of " + std::string(table) + " changes nothing");
  if (where.empty()) throw std::invalid_argument("update of " + std::string(table) + " needs a condition");

  std::string sql = "UPDATE " + std::string(table) + " SET ";
  std::vector<Value> params;
  bool first = true;
  for (const auto& assignment : changes.assignments()) {
    if (std::find(info->columns.begin(), info->columns.end(), assignment.column) == info->columns.end()) {
      throw std::invalid_argument("no column " + assignment.column + " in " + std::string(table));
    }
    if (!std::exchange(first, false)) sql += ", ";
    sql += assignment.column + " = " + assignment.expression;
    params.insert(params.end(), assignment.params.begin(), assignment.params.end());
  }
  if (!info->touched.empty() && !changes.assigns(info->touched)) {
    sql += ", " + std::string(info->touched) + " = CURRENT_TIMESTAMP";
  }
  sql += " WHERE ";
  sql += where;
  params.insert(params.end(), where_params.begin(), where_params.end());
  return session.execute(sql, params);
}

}  // namespace korvane::db
