/*
 * Percent-encodes and decodes URL text along two paths. The lenient helpers, used for queries and
 * outgoing forms, pass malformed escapes through unchanged. The strict reader refuses any form
 * body that breaks its rules. All encoding runs through one byte loop, encode; quote and
 * quote_plus differ only in their safe set and in how a blank is written. parse_form checks the
 * body size, splits the body on "&", checks each pair's shape and the field count, decodes each
 * side with decode_form_part and rejects repeated names.
 */
#include "common/url_encoding.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace korvane::url {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool always_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Returns -1 for any non-hex character. Both decoders use this to tell a real escape from a stray
// '%'.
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
      // Each byte of a multi-byte UTF-8 character is escaped separately, so "é" (bytes C3 A9)
      // becomes "%C3%A9".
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

// An empty list yields an empty string, and no "&" appears before the first pair or after the
// last.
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
    // An escape needs two hex digits after the '%'. Otherwise the '%' is copied as it stands, so
    // "%41" becomes "A" while "%4" and "%zz" are unchanged.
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
    // Only the first "=" splits the piece, so "a=b=c" gives the name "a" and the value "b=c".
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(unquote(piece, true), std::string());
    } else {
      params.emplace_back(unquote(piece.substr(0, eq), true), unquote(piece.substr(eq + 1), true));
    }
  }
  return params;
}

namespace {

bool form_literal(unsigned char c) { return always_safe(c) || c == '*' || c == '+'; }

// One name or value of a strict form: checked character by character, then decoded.
std::string decode_form_part(std::string_view part, std::string_view what) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c == '%') {
      if (i + 2 >= part.size() || hex_value(part[i + 1]) < 0 || hex_value(part[i + 2]) < 0) {
        throw FormError(std::string("a ") + std::string(what) + " holds a malformed %-escape");
      }
      out += static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else if (form_literal(c)) {
      out += static_cast<char>(c);
    } else {
      throw FormError(std::string("a ") + std::string(what) + " holds a character that must be %-escaped");
    }
  }
  // UTF-8 is checked on the decoded bytes, so "%C3%A9" passes and a lone "%FF" is refused.
  if (!text::is_valid_utf8(out)) throw FormError(std::string("a ") + std::string(what) + " is not UTF-8");
  return out;
}

}  // namespace

Params parse_form(std::string_view body, const FormLimits& limits) {
  // The size limit is applied before any parsing, so an oversized body costs no decoding work.
  if (body.size() > limits.max_bytes) {
    throw FormError("the form is longer than " + std::to_string(limits.max_bytes) + " bytes");
  }
  Params params;
  if (body.empty()) return params;
  while (true) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    // A trailing "&" or a doubled "&&" produces an empty pair here, which is refused.
    if (pair.empty()) throw FormError("the form has an empty field");
    if (eq == std::string_view::npos) throw FormError("a field has no \"=\"");
    if (eq == 0) throw FormError("a field has no name");
    // This runs before the pair is decoded, so at most max_fields pairs are ever decoded. With the
    // default of 16, the seventeenth pair throws.
    if (params.size() == limits.max_fields) {
      throw FormError("the form has more than " + std::to_string(limits.max_fields) + " fields");
    }
    std::string name = decode_form_part(pair.substr(0, eq), "name");
    std::string value = decode_form_part(pair.substr(eq + 1), "value");
    // Names are compared after decoding, so "a" and "%61" count as the same field.
    if (std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; })) {
      throw FormError("the field \"" + name + "\" is given twice");
    }
    params.emplace_back(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return params;
}

}  // namespace korvane::url
