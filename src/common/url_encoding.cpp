#include "common/url_encoding.hpp"

namespace korvane::url {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool always_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `blank_as_plus` turns a blank into "+" instead of "%20".
std::string encode(std::string_view text, std::string_view safe, bool blank_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only ASCII characters can be declared safe, as with urllib.
    if (always_safe(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view text, std::string_view safe) { return encode(text, safe, false); }

std::string quote_plus(std::string_view text) { return encode(text, "", true); }

std::string encode_form(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += quote_plus(name);
    out += '=';
    out += quote_plus(value);
  }
  return out;
}

std::string unquote(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Params parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(unquote(piece, true), std::string());
    } else {
      params.emplace_back(unquote(piece.substr(0, eq), true), unquote(piece.substr(eq + 1), true));
    }
  }
  return params;
}

}  // namespace korvane::url
