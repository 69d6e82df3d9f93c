/*
 * Turns a Json value into text under a set of Options. A private Writer walks the value
 * recursively: it writes scalars directly, hands strings to append_string and finite doubles to
 * append_double, and gives arrays and objects depth + 1 for their children, so indentation grows
 * one step per level. dump_to runs a Writer over the caller's string from depth 0, and dump wraps
 * it around a fresh string. The named forms only choose Options. Invalid UTF-8 and binary or
 * discarded values end the write with std::invalid_argument; under dump_to, text already appended
 * stays in the caller's string.
 */
#include "common/json_text.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace korvane::json_text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHexDigits[(unit >> 12) & 0xf];
  out += kHexDigits[(unit >> 8) & 0xf];
  out += kHexDigits[(unit >> 4) & 0xf];
  out += kHexDigits[unit & 0xf];
}

[[noreturn]] void invalid_utf8() {
  throw std::invalid_argument("JSON text: string is not valid UTF-8");
}

// Holds the output string and the options by reference, so both must outlive the Writer; dump_to
// uses one Writer for a single call.
class Writer {
 public:
  Writer(std::string& out, const Options& options) : out_(out), options_(options) {}

  // depth is the nesting level of v itself; containers indent their items at depth + 1 and their
  // closing bracket at depth.
  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: integer(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: number(v.get<double>()); break;
      case Json::value_t::string: append_string(out_, v.get_ref<const std::string&>(), options_.ascii); break;
      case Json::value_t::array: array(v, depth); break;
      case Json::value_t::object: object(v, depth); break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw std::invalid_argument("JSON text: value has no JSON form");
    }
  }

 private:
  template <class Int>
  void integer(Int i) {
    // 24 bytes hold the longest int64 or uint64 text (20 characters), so to_chars cannot run out
    // of room here.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  void number(double d) {
    if (std::isfinite(d)) {
      append_double(out_, d);
    } else if (options_.non_finite == NonFinite::Null) {
      out_ += "null";
    } else if (std::isnan(d)) {
      out_ += "NaN";
    } else {
      out_ += d > 0 ? "Infinity" : "-Infinity";
    }
  }

  // Writes the separator before every item but the first, then, when indented, a newline and
  // indent × depth spaces. Indented output uses a bare comma because the newline already separates
  // items; only one-line spaced output gets ", ".
  void open_item(int depth, bool first) {
    if (!first) out_ += options_.indent >= 0 || !options_.spaced ? "," : ", ";
    if (options_.indent >= 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(depth), ' ');
    }
  }

  // The closing bracket goes on its own line at the parent's depth, e.g. indent 2 at depth 1 gives
  // a newline, two spaces, then the bracket.
  void close_container(int depth, char bracket) {
    if (options_.indent >= 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(options_.indent) * static_cast<std::size_t>(depth), ' ');
    }
    out_ += bracket;
  }

  void array(const Json& v, int depth) {
    // Empty containers stay as [] or {} even when indented; otherwise close_container would put
    // the bracket on a new line.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      open_item(depth + 1, first);
      first = false;
      value(element, depth + 1);
    }
    close_container(depth, ']');
  }

  void member(const std::string& key, const Json& v, int depth, bool first) {
    open_item(depth + 1, first);
    append_string(out_, key, options_.ascii);
    // Same rule as the separator: indented or spaced output puts a space after the colon, compact
    // output does not.
    out_ += options_.indent >= 0 || options_.spaced ? ": " : ":";
    value(v, depth + 1);
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    const auto& members = v.get_ref<const Json::object_t&>();
    if (options_.sort_keys) {
      // Sorts pointers to the members instead of copying keys and values; the object itself keeps
      // its insertion order.
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(members.size());
      for (const auto& m : members) sorted.push_back(&m);
      // std::string compares as unsigned bytes, which for UTF-8 is code point order.
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* m : sorted) {
        member(m->first, m->second, depth, first);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& m : members) {
        member(m.first, m.second, depth, first);
        first = false;
      }
    }
    close_container(depth, '}');
  }

  std::string& out_;
  const Options& options_;
};

}  // namespace

// Relies on to_chars in scientific format giving the shortest digits that read back to the same
// double, then lays them out again. For 45.0, "4.5e+01" gives digits 45 and exponent 1, so two
// integer digits and "45.0". 123.456 comes out as "123.456". 0.0001 is "1e-04", exponent -4,
// written "0.0001".
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("JSON text: number is not finite");
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // text is "[-]d[.ddd]e±XX": split into sign, significant digits and decimal exponent.
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto e_pos = text.find('e');
  // At most 17 significant digits: kept on the stack (this runs for every number written).
  char digit_buf[32];
  std::size_t digit_count = 0;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  int exponent = 0;
  const auto exp_text = text.substr(e_pos + 1);
  // from_chars for int rejects a leading plus sign, so it is skipped; a minus is parsed as part of
  // the number.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);

  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      // All digits fit before the point, so the rest is padded with zeros and .0 is added; zero
      // ("0e+00") becomes "0.0" and 1e15 becomes 1, fifteen zeros, then .0.
      if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits.substr(0, integer_digits));
        out += '.';
        out.append(digits.substr(integer_digits));
      }
    }
    return;
  }
  // Exponent form, e.g. 1.5e20 keeps digits 15 and exponent 20, giving "1.5e+20".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent always has at least two digits: 5 becomes 05, while 308 stays three digits.
  if (magnitude < 10) out += '0';
  char exponent_buf[8];
  const auto end = std::to_chars(exponent_buf, exponent_buf + sizeof exponent_buf, magnitude).ptr;
  out.append(exponent_buf, end);
}

void append_string(std::string& out, std::string_view text, bool ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const auto length = korvane::text::sequence_length(text, i, &code);
    if (length == 0) invalid_utf8();
    if (!ascii) {
      out.append(text.substr(i, length));
    } else if (code < 0x10000) {
      append_u_escape(out, code);
    } else {
      const std::uint32_t v = code - 0x10000;
      append_u_escape(out, 0xd800 + (v >> 10));
      append_u_escape(out, 0xdc00 + (v & 0x3ff));
    }
    i += length;
  }
  out += '"';
}

void dump_to(std::string& out, const Json& value, const Options& options) {
  Writer(out, options).value(value, 0);
}

std::string dump(const Json& value, const Options& options) {
  std::string out;
  dump_to(out, value, options);
  return out;
}

std::string http(const Json& value) { return dump(value, Options{}); }

std::string ws(const Json& value) {
  return dump(value, Options{.non_finite = NonFinite::Tokens});
}

std::string log_line(const Json& value) {
  return dump(value, Options{.spaced = true, .ascii = true, .non_finite = NonFinite::Tokens});
}

std::string file_store(const Json& value) {
  return dump(value, Options{.indent = 2, .ascii = true, .sort_keys = true, .non_finite = NonFinite::Tokens});
}

std::string pretty_ascii(const Json& value) {
  return dump(value, Options{.indent = 2, .ascii = true, .non_finite = NonFinite::Tokens});
}

std::string analytics(const Json& value) {
  auto text = dump(value, Options{.ascii = true, .sort_keys = true, .non_finite = NonFinite::Tokens});
  // ASCII output makes every character one byte, so the cut never splits a UTF-8 sequence, though
  // it can end the text inside a value.
  if (text.size() > kAnalyticsMetadataLimit) text.resize(kAnalyticsMetadataLimit);
  return text;
}

}  // namespace korvane::json_text
