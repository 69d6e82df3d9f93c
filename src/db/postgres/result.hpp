// The rows of one PostgreSQL statement, all in memory, every value in text form.
//
// `ResultRow::get<T>` reads values the way db::Row does on SQLite (same types, NULL read as
// a non-optional throws DatabaseError). The session settings of every connection
// (connection.hpp) fix the text forms read here: date-times as "YYYY-MM-DD HH:MM:SS[.ffffff]"
// (DateStyle ISO, time zone UTC), doubles in their shortest exact form (extra_float_digits).
#pragma once

#include "common/iso_time.hpp"
#include "common/json_text.hpp"
#include "db/database.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct pg_result;

namespace korvane::db::postgres {

class Result;

// One row of a Result; valid while the Result lives.
class ResultRow {
 public:
  ResultRow(const Result& result, int row) : result_(&result), row_(row) {}

  int size() const;
  bool is_null(int column) const;
  std::string_view column_name(int column) const;
  std::string_view text(int column) const;  // "" for NULL

  // T: std::string, std::int64_t, int, double, bool, UtcTime, Json, or std::optional of one
  // of them (NULL gives no value).
  template <class T>
  T get(int column) const {
    if constexpr (is_optional<T>::value) {
      if (is_null(column)) return std::nullopt;
      return get<typename T::value_type>(column);
    } else {
      require_value(column);
      T value{};
      read(column, value);
      return value;
    }
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  void require_value(int column) const;
  void read(int column, std::string& out) const;
  void read(int column, std::int64_t& out) const;
  void read(int column, int& out) const;
  void read(int column, double& out) const;
  void read(int column, bool& out) const;
  void read(int column, UtcTime& out) const;
  void read(int column, Json& out) const;
  [[noreturn]] void mismatch(int column, const char* expected) const;

  const Result* result_;
  int row_;
};

class Result {
 public:
  Result() = default;
  explicit Result(pg_result* result);  // takes ownership
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  int size() const;  // rows
  bool empty() const { return size() == 0; }
  int columns() const;
  std::string_view column_name(int column) const;
  // Rows an INSERT, UPDATE or DELETE changed; 0 for other statements.
  std::int64_t affected_rows() const;
  // The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", ...).
  std::string_view command() const;

  ResultRow operator[](int row) const { return ResultRow(*this, row); }

  class Iterator {
   public:
    Iterator(const Result* result, int row) : result_(result), row_(row) {}
    ResultRow operator*() const { return ResultRow(*result_, row_); }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return row_ == other.row_; }

   private:
    const Result* result_;
    int row_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  const pg_result* get() const { return result_.get(); }

 private:
  struct Clear {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

}  // namespace korvane::db::postgres
