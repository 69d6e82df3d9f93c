#include "db/postgres/statement_text.hpp"

#include "db/postgres/errors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

namespace korvane::db::postgres {

namespace {

bool identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

bool digit(char c) { return c >= '0' && c <= '9'; }

class Translator {
 public:
  explicit Translator(std::string_view sql) : sql_(sql) { out_.reserve(sql.size() + 16); }

  TranslatedStatement run() {
    while (i_ < sql_.size()) {
      const char c = sql_[i_];
      if (c == '\'') {
        const bool escapes = i_ > 0 && (sql_[i_ - 1] == 'E' || sql_[i_ - 1] == 'e') &&
                             (i_ < 2 || !identifier_char(sql_[i_ - 2]));
        copy_quoted('\'', escapes);
      } else if (c == '"') {
        copy_quoted('"', false);
      } else if (c == '-' && next_is('-')) {
        copy_until("\n");
      } else if (c == '/' && next_is('*')) {
        copy_block_comment();
      } else if (c == '$') {
        dollar();
      } else if (c == '?') {
        if (i_ + 1 < sql_.size() && digit(sql_[i_ + 1])) fail("numbered \"?NNN\" parameters are not supported");
        ++i_;
        emit_parameter(++count_);
      } else if (c == ':' && next_is(':')) {
        out_ += "::";
        i_ += 2;
      } else if (c == ':' && i_ + 1 < sql_.size() && identifier_start(sql_[i_ + 1])) {
        std::size_t end = i_ + 1;
        while (end < sql_.size() && identifier_char(sql_[end])) ++end;
        const std::string name(sql_.substr(i_ + 1, end - i_ - 1));
        auto [it, added] = named_.emplace(name, count_ + 1);
        if (added) ++count_;
        emit_parameter(it->second);
        i_ = end;
      } else {
        out_ += c;
        ++i_;
      }
    }
    if (native_ > 0 && count_ > 0) fail("\"$n\" parameters mixed with \"?\" or \":name\"");
    return TranslatedStatement{std::move(out_), native_ > 0 ? native_ : count_};
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::logic_error(why + " in: " + std::string(sql_));
  }

  bool next_is(char c) const { return i_ + 1 < sql_.size() && sql_[i_ + 1] == c; }

  void emit_parameter(int number) {
    out_ += '$';
    out_ += std::to_string(number);
  }

  // A literal or quoted name up to its closing quote; a doubled quote is one quote, and in
  // E'...' a backslash escapes the next character.
  void copy_quoted(char quote, bool backslash_escapes) {
    out_ += sql_[i_++];
    while (i_ < sql_.size()) {
      const char c = sql_[i_];
      out_ += c;
      ++i_;
      if (backslash_escapes && c == '\\' && i_ < sql_.size()) {
        out_ += sql_[i_++];
      } else if (c == quote) {
        if (i_ < sql_.size() && sql_[i_] == quote) {
          out_ += sql_[i_++];
        } else {
          return;
        }
      }
    }
  }

  void copy_until(std::string_view end) {
    const auto stop = sql_.find(end, i_);
    const std::size_t to = stop == std::string_view::npos ? sql_.size() : stop + end.size();
    out_.append(sql_.substr(i_, to - i_));
    i_ = to;
  }

  // PostgreSQL's block comments nest.
  void copy_block_comment() {
    int depth = 0;
    while (i_ < sql_.size()) {
      if (sql_[i_] == '/' && next_is('*')) {
        ++depth;
        out_ += "/*";
        i_ += 2;
      } else if (sql_[i_] == '*' && next_is('/')) {
        out_ += "*/";
        i_ += 2;
        if (--depth == 0) return;
      } else {
        out_ += sql_[i_++];
      }
    }
  }

  // "$1" (a parameter), "$tag$...$tag$" or "$$...$$" (a literal), or "$" inside a name.
  void dollar() {
    if (i_ > 0 && identifier_char(sql_[i_ - 1])) {
      out_ += sql_[i_++];
      return;
    }
    if (i_ + 1 < sql_.size() && digit(sql_[i_ + 1])) {
      std::size_t end = i_ + 1;
      int number = 0;
      while (end < sql_.size() && digit(sql_[end])) {
        number = std::min(number * 10 + (sql_[end] - '0'), 1 << 20);
        ++end;
      }
      native_ = std::max(native_, number);
      out_.append(sql_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    std::size_t end = i_ + 1;
    while (end < sql_.size() && identifier_char(sql_[end])) ++end;
    if (end < sql_.size() && sql_[end] == '$') {
      const std::string_view tag = sql_.substr(i_, end - i_ + 1);
      const auto close = sql_.find(tag, end + 1);
      const std::size_t to = close == std::string_view::npos ? sql_.size() : close + tag.size();
      out_.append(sql_.substr(i_, to - i_));
      i_ = to;
      return;
    }
    out_ += sql_[i_++];
  }

  std::string_view sql_;
  std::size_t i_ = 0;
  std::string out_;
  int count_ = 0;   // "?" and ":name" parameters so far
  int native_ = 0;  // the highest "$n"
  std::map<std::string, int> named_;
};

}  // namespace

TranslatedStatement translate_placeholders(std::string_view sql) { return Translator(sql).run(); }

std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

TextParameters::TextParameters(std::span<const Value> values) {
  numbers_.reserve(values.size());  // no reallocation: pointers_ point into these strings
  pointers_.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& data = values[i].data();
    if (std::holds_alternative<std::monostate>(data)) {
      pointers_.push_back(nullptr);
    } else if (const auto* number = std::get_if<std::int64_t>(&data)) {
      pointers_.push_back(numbers_.emplace_back(std::to_string(*number)).c_str());
    } else if (const auto* real = std::get_if<double>(&data)) {
      pointers_.push_back(numbers_.emplace_back(double_text(*real)).c_str());
    } else {
      const auto& text = std::get<std::string>(data);
      if (text.find('\0') != std::string::npos) {
        throw DatabaseError("parameter " + std::to_string(i + 1) +
                                " holds a NUL character, which PostgreSQL text cannot store",
                            SQLITE_MISMATCH, "22021");
      }
      pointers_.push_back(text.c_str());
    }
  }
}

}  // namespace korvane::db::postgres
