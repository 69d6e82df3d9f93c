// The mapping between record structs and their tables: each record names its table, its
// primary key, whether insert generates that key (a new random UUID when empty), its
// touched-on-update column (empty for none), and its columns in table order (columns());
// the templates here build every statement from that list. The records themselves are in
// records.hpp.
//
// A record is a plain struct: loaded values stay as they are after a commit, and nothing is
// re-read unless the caller reads again. A column the database fills itself (server
// default, such as created_at) is an optional that `insert` leaves out while empty and
// fills from the stored row.
//
// Every UPDATE goes through `update` (or `update_record`, built on it), which also sets the
// table's "touched" column (updated_at) to the database's current time unless the
// statement sets it itself. Deleting a record never deletes other rows: whoever owns a
// deletion removes the dependent rows with its own statements.
#pragma once

#include "db/database.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <stdexcept>
#include <vector>

namespace korvane::db {

template <class R, class T>
struct Column {
  using type = T;
  std::string_view name;
  T R::*member;
};

template <class R, class T>
constexpr Column<R, T> column(std::string_view name, T R::*member) {
  return {name, member};
}

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptReal = std::optional<double>;
using OptTime = std::optional<UtcTime>;

// ---------------------------------------------------------------------------------------
// Mapping

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline Value to_value(const Json& value) { return Value::json(value); }
inline Value to_value(const std::optional<Json>& value) { return Value::json(value); }
template <class T>
Value to_value(const T& value) {
  return Value(value);
}

std::string join_columns(const std::vector<std::string_view>& names, std::string_view alias);

template <class R>
std::vector<std::string_view> column_names() {
  return std::apply([](auto... c) { return std::vector<std::string_view>{c.name...}; }, R::columns());
}

std::string generate_id();  // a new random UUID, canonical text

}  // namespace detail

// The record's columns in table order, optionally qualified: "r.id, r.user_id, ...".
template <class R>
std::string select_list(std::string_view alias = {}) {
  return detail::join_columns(detail::column_names<R>(), alias);
}

// Reads a record from `row`, starting at column `first` (columns in select_list order).
template <class R>
R read_record(const Row& row, int first = 0) {
  R record;
  std::apply(
      [&](auto... c) {
        int index = first;
        ((record.*(c.member) = row.get<typename decltype(c)::type>(index++)), ...);
      },
      R::columns());
  return record;
}

// Inserts `record`, generating its key when the table does and it is empty, and leaving
// out empty optionals (the column's server default or NULL applies). The record is then
// refreshed from the stored row, so columns filled by the database have their values.
// Needs a write transaction; a duplicate key or unique value throws IntegrityError.
template <class R>
void insert(Session& session, R& record);

// The record with this primary key, if any.
template <class R, Bindable Key>
std::optional<R> find(Session& session, const Key& key) {
  std::string sql =
      "SELECT " + select_list<R>() + " FROM " + std::string(R::kTable) + " WHERE " + std::string(R::kKey) + " = ?";
  auto rows = session.query(sql, key);
  auto row = rows.next();
  if (!row) return std::nullopt;
  return read_record<R>(*row);
}

// Records selected by a clause after "FROM <table>": "WHERE user_id = ? ORDER BY name".
template <class R, Bindable... Args>
std::vector<R> select(Session& session, std::string_view clause, const Args&... args) {
  std::string sql = "SELECT " + select_list<R>() + " FROM " + std::string(R::kTable);
  if (!clause.empty()) {
    sql += ' ';
    sql += clause;
  }
  std::vector<R> records;
  for (const Row& row : session.query(sql, args...)) records.push_back(read_record<R>(row));
  return records;
}

template <class R, Bindable... Args>
std::optional<R> select_one(Session& session, std::string_view clause, const Args&... args) {
  auto records = select<R>(session, clause, args...);
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

// Deletes the record with this key (only that row). Returns the number deleted (0 or 1).
template <class R, Bindable Key>
std::int64_t erase(Session& session, const Key& key) {
  return session.execute("DELETE FROM " + std::string(R::kTable) + " WHERE " + std::string(R::kKey) + " = ?", key);
}

// ---------------------------------------------------------------------------------------
// Updates

// The SET list of an UPDATE: a column takes a bound value or an SQL expression with its
// own bound parameters ("token_version + 1").
class Changes {
 public:
  struct Assignment {
    std::string column;
    std::string expression;
    std::vector<Value> params;
  };

  Changes& set(std::string_view column, Value value);
  Changes& set_json(std::string_view column, const std::optional<Json>& value) {
    return set(column, Value::json(value));
  }
  template <Bindable... Args>
  Changes& set_sql(std::string_view column, std::string_view expression, const Args&... params) {
    assignments_.push_back({std::string(column), std::string(expression), {Value(params)...}});
    return *this;
  }

  bool empty() const { return assignments_.empty(); }
  bool assigns(std::string_view column) const;
  const std::vector<Assignment>& assignments() const { return assignments_; }

 private:
  std::vector<Assignment> assignments_;
};

// The touched-on-update column of a table ("updated_at"), or empty.
std::string_view touched_column(std::string_view table);

// The one UPDATE helper: `UPDATE table SET ... WHERE where`. Sets the table's touched
// column to CURRENT_TIMESTAMP unless `changes` assigns it. `where` is required (use "1" for
// every row). Column names are checked against the table. Returns the rows changed.
std::int64_t update(Session& session, std::string_view table, const Changes& changes, std::string_view where,
                    std::span<const Value> where_params);

template <Bindable... Args>
std::int64_t update(Session& session, std::string_view table, const Changes& changes, std::string_view where,
                    const Args&... where_params) {
  const Value values[] = {Value(), Value(where_params)...};
  return update(session, table, changes, where, std::span<const Value>(values + 1, sizeof...(Args)));
}

// Writes the named columns of `record` to its row (found by its key): the record's own
// values, so callers never list a column and its value twice. Column names are checked
// against the record. Returns the rows changed (0 or 1).
template <class R>
std::int64_t update_record(Session& session, const R& record, std::initializer_list<std::string_view> columns);

// ---------------------------------------------------------------------------------------

template <class R>
std::int64_t update_record(Session& session, const R& record, std::initializer_list<std::string_view> columns) {
  Changes changes;
  for (const auto name : columns) {
    bool known = false;
    std::apply(
        [&](auto... c) {
          const auto add = [&](auto column) {
            if (column.name != name) return;
            known = true;
            changes.set(column.name, detail::to_value(record.*(column.member)));
          };
          (add(c), ...);
        },
        R::columns());
    if (!known) throw std::invalid_argument("no column " + std::string(name) + " in " + std::string(R::kTable));
  }
  const auto& key = record.*(std::get<0>(R::columns()).member);
  return update(session, R::kTable, changes, std::string(R::kKey) + " = ?", key);
}

template <class R>
void insert(Session& session, R& record) {
  static_assert(std::get<0>(R::columns()).name == R::kKey, "the key comes first");
  if constexpr (R::kGeneratedKey) {
    std::string& key = record.*(std::get<0>(R::columns()).member);
    if (key.empty()) key = detail::generate_id();
  }
  std::vector<std::string_view> names;
  std::vector<Value> values;
  std::apply(
      [&](auto... c) {
        const auto add = [&](auto column) {
          const auto& field = record.*(column.member);
          if constexpr (detail::is_optional<std::decay_t<decltype(field)>>::value) {
            if (!field.has_value()) return;
          }
          names.push_back(column.name);
          values.push_back(detail::to_value(field));
        };
        (add(c), ...);
      },
      R::columns());
  std::string sql = "INSERT INTO " + std::string(R::kTable) + " (" + detail::join_columns(names, {}) + ") VALUES (";
  for (std::size_t i = 0; i < values.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ") RETURNING " + select_list<R>();
  auto rows = session.query(sql, std::span<const Value>(values));
  auto row = rows.next();
  if (!row) throw DatabaseError("insert into " + std::string(R::kTable) + " returned no row", 0);
  record = read_record<R>(*row);
  while (rows.next()) {
  }
}

}  // namespace korvane::db
