/*
 * Reads libpq results into C++ values. Result owns a pg_result freed by PQclear and reports row,
 * column and affected-row counts. ResultRow parses one cell's text per read overload and throws
 * DatabaseError with SQLITE_MISMATCH when that text does not fit the requested type. Integer reads
 * fall back to real text, so conversions are lenient.
 */
#include "db/postgres/result.hpp"

#include "common/json_read.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvane::db::postgres {

namespace {

// The three special spellings are matched by name; any other text must be consumed entirely by
// from_chars, so "1.5x" or an empty text gives nullopt.
std::optional<double> parse_double(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) return value;
  // A real read as an integer is truncated toward zero, as SQLite does.
  const auto real = parse_double(text);
  // The bounds are -2^63 and 2^63 as doubles, the upper one excluded since it does not fit int64.
  // Examples: "3.9" becomes 3, "-2.5" becomes -2, and "1e19" gives nullopt.
  if (real && std::isfinite(*real) && *real >= -9.2233720368547758e18 && *real < 9.2233720368547758e18) {
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

}  // namespace

void Result::Clear::operator()(pg_result* result) const { PQclear(result); }

Result::Result(pg_result* result) : result_(result) {}

int Result::size() const { return result_ ? PQntuples(result_.get()) : 0; }

int Result::columns() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string_view Result::column_name(int column) const {
  const char* name = result_ ? PQfname(result_.get(), column) : nullptr;
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::int64_t Result::affected_rows() const {
  if (!result_) return 0;
  const char* tuples = PQcmdTuples(result_.get());
  // PQcmdTuples gives an empty string for commands that report no row count; that parses to
  // nullopt and so to 0.
  const auto count = parse_int64(tuples != nullptr ? tuples : "");
  return count.value_or(0);
}

std::string_view Result::command() const {
  const char* status = result_ ? PQcmdStatus(result_.get()) : nullptr;
  return status != nullptr ? std::string_view(status) : std::string_view();
}

int ResultRow::size() const { return result_->columns(); }

bool ResultRow::is_null(int column) const { return PQgetisnull(result_->get(), row_, column) != 0; }

std::string_view ResultRow::column_name(int column) const { return result_->column_name(column); }

// The view's length comes from PQgetlength, not from a search for the terminating zero.
std::string_view ResultRow::text(int column) const {
  return std::string_view(PQgetvalue(result_->get(), row_, column),
                          static_cast<std::size_t>(PQgetlength(result_->get(), row_, column)));
}

void ResultRow::require_value(int column) const {
  // Row and column are checked against the result's bounds before libpq is asked. NULL is then
  // rejected, since its text would read as empty.
  if (column < 0 || column >= size() || row_ < 0 || row_ >= result_->size()) {
    throw std::out_of_range("no column " + std::to_string(column) + " in row " + std::to_string(row_) +
                            " of the result");
  }
  if (is_null(column)) {
    throw DatabaseError("unexpected NULL in column " + std::string(column_name(column)), SQLITE_MISMATCH);
  }
}

void ResultRow::mismatch(int column, const char* expected) const {
  throw DatabaseError("column " + std::string(column_name(column)) + " holds no " + expected, SQLITE_MISMATCH);
}

void ResultRow::read(int column, std::string& out) const { out.assign(text(column)); }

void ResultRow::read(int column, std::int64_t& out) const {
  const auto value = parse_int64(text(column));
  if (!value) mismatch(column, "integer");
  out = *value;
}

void ResultRow::read(int column, int& out) const {
  const auto value = parse_int64(text(column));
  // The text is read as 64-bit first, so "3000000000" parses but fails the int range check.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    mismatch(column, "32-bit integer");
  }
  out = static_cast<int>(*value);
}

void ResultRow::read(int column, double& out) const {
  const auto value = parse_double(text(column));
  if (!value) mismatch(column, "number");
  out = *value;
}

void ResultRow::read(int column, bool& out) const {
  const std::string_view value = text(column);
  // Accepts t/f, true/false, or else any number, where nonzero means true: "2" gives true, and
  // "0.4" truncates to 0 and gives false.
  if (value == "t" || value == "true") {
    out = true;
  } else if (value == "f" || value == "false") {
    out = false;
  } else {
    const auto number = parse_int64(value);
    if (!number) mismatch(column, "boolean");
    out = *number != 0;
  }
}

void ResultRow::read(int column, UtcTime& out) const {
  const auto parsed = iso_time::parse_db(text(column));
  if (!parsed) {
    throw DatabaseError("invalid date-time '" + std::string(text(column)) + "' in column " +
                            std::string(column_name(column)),
                        SQLITE_MISMATCH);
  }
  out = *parsed;
}

void ResultRow::read(int column, Json& out) const {
  try {
    out = json_read::parse(text(column));
  } catch (const json_read::ParseError& error) {
    throw DatabaseError("invalid JSON in column " + std::string(column_name(column)) + ": " + error.what(),
                        SQLITE_MISMATCH);
  }
}

}  // namespace korvane::db::postgres
