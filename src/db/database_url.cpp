/*
 * Turns a libpq-style PostgreSQL URL into keyword and value pairs in the URL's order, and makes a
 * masked copy of any such text for messages. parse_postgres_url redacts the URL first, checks the
 * scheme, then hands both to Parser, whose parse reads left to right: user part, host list,
 * database path, query. Each piece is percent-decoded and appended to one options vector, and
 * every failure throws std::invalid_argument through fail, which quotes only the redacted copy.
 * Query keywords are checked against the set libpq reports from PQconndefaults, built once on
 * first use. redact_database_url scans raw text without parsing, so it also serves URLs that parse
 * rejects.
 */
#include "db/database_url.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace korvane::db {

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kMask = "***";
// Addresses libpq would try in turn; a longer list is a mistake, not a deployment.
constexpr std::size_t kMaxHosts = 16;
// Any longer URL is not a connection string someone wrote.
constexpr std::size_t kMaxUrlBytes = 8192;

std::size_t scheme_length(std::string_view url) {
  for (std::string_view scheme : kSchemes) {
    if (url.starts_with(scheme)) return scheme.size();
  }
  return 0;
}

// Where the user part ends in `rest` (the text after "://"): the last "@" before the path
// (or, without a path, before the query). Unencoded "@" and ":" in a password are taken
// as part of it.
std::optional<std::size_t> user_part_end(std::string_view rest) {
  // Example: for "u:p@h/db" the limit is 5, the text before it is "u:p@h" and the last "@" is at
  // 3. A password with an unencoded "/" ends the search early, finds no "@" here, and is caught by
  // the check for "@" on the path in parse.
  std::size_t limit = rest.find('/');
  if (limit == std::string_view::npos) limit = rest.find('?');
  const auto at = rest.substr(0, limit).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict %XX decoding as libpq does it ("+" stays "+"); nullopt for a malformed escape or
// an encoded NUL, which no C string can carry.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Fewer than two characters follow the "%": for "a%4" (size 3), i is 1 and i + 2 is 3, so the
    // escape is refused instead of reading past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The connection keywords this libpq knows.
const std::unordered_set<std::string>& libpq_keywords() {
  // A function-local static, so PQconndefaults runs once, at the first query keyword checked; the
  // loop stops at the entry whose keyword is null, and a null result leaves the set empty.
  static const std::unordered_set<std::string> keywords = [] {
    std::unordered_set<std::string> names;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> defaults(PQconndefaults(), &PQconninfoFree);
    for (const PQconninfoOption* option = defaults.get(); option != nullptr && option->keyword != nullptr; ++option) {
      names.insert(option->keyword);
    }
    return names;
  }();
  return keywords;
}

class Parser {
 public:
  Parser(std::string_view url, std::string redacted) : url_(url), redacted_(std::move(redacted)) {}

  PostgresUrl parse() {
    if (url_.size() > kMaxUrlBytes) fail("it is longer than 8192 bytes");
    // Only parse_postgres_url builds a Parser, after checking the scheme, so this always strips
    // one of the two schemes.
    std::string_view rest = url_.substr(scheme_length(url_));
    if (const auto end = user_part_end(rest)) {
      read_user_part(rest.substr(0, *end));
      rest.remove_prefix(*end + 1);
    }
    // With neither "/" nor "?" this is npos and the whole rest is the host list; the std::min two
    // lines down keeps remove_prefix from being given npos. Example: "h1:5433,h2/db?x=1" gives 10.
    const std::size_t host_end = std::min(rest.find('/'), rest.find('?'));
    read_hosts(rest.substr(0, host_end));
    rest.remove_prefix(std::min(host_end, rest.size()));
    std::string_view query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
      query = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
    if (!rest.empty()) {  // "/dbname"
      // A bare "/" leaves the name empty, and no dbname is added.
      rest.remove_prefix(1);
      // An "@" here means a password holding an unencoded "/" was taken for the path:
      // the parts read would hold pieces of it.
      if (rest.find('@') != std::string_view::npos) {
        fail("an \"@\" follows the host; percent-encode \"@\", \"/\" and \"?\" in the user name and password "
             "(%40, %2F, %3F)");
      }
      if (!rest.empty()) add("dbname", decode(rest, "the database name"));
    }
    // Query pairs are added last, so a query "user" or "dbname" follows the URL's own in options,
    // and find, which keeps the last match, returns the query's value.
    read_query(query);
    return PostgresUrl{std::move(options_), std::move(redacted_)};
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument("invalid PostgreSQL database URL " + redacted_ + ": " + why);
  }

  std::string decode(std::string_view text, const char* what) const {
    auto decoded = percent_decode(text);
    if (!decoded) fail(std::string(what) + " holds a malformed %-escape or an encoded NUL");
    return std::move(*decoded);
  }

  void add(std::string keyword, std::string value) { options_.emplace_back(std::move(keyword), std::move(value)); }

  void read_user_part(std::string_view user_part) {
    // Split at the first ":", so a password may hold further colons; "alice:" adds user alice and
    // an empty password, ":pw" adds only the password.
    const auto colon = user_part.find(':');
    const auto user = user_part.substr(0, colon);
    if (!user.empty()) add("user", decode(user, "the user name"));
    if (colon != std::string_view::npos) add("password", decode(user_part.substr(colon + 1), "the password"));
  }

  // "host[:port],[v6]:port,..." -> host and port lists as libpq takes them.
  void read_hosts(std::string_view list) {
    // Hosts and ports are built as parallel comma lists with one slot per host, empty where a host
    // has no port, so libpq can pair them by position: "a:5433,b" gives host "a,b" and port
    // "5433,".
    if (list.empty()) return;
    std::string hosts;
    std::string ports;
    bool any_port = false;
    std::size_t count = 0;
    while (true) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      // The count rises before the item is read, so the seventeenth item fails.
      if (++count > kMaxHosts) fail("it names more than 16 hosts");
      std::string_view host = item;
      std::string_view port;
      // Inside brackets the colons belong to the address; outside them, the last ":" splits off
      // the port.
      if (item.starts_with('[')) {
        const auto close = item.find(']');
        if (close == std::string_view::npos) fail("an IPv6 address lacks its closing \"]\"");
        host = item.substr(1, close - 1);
        if (host.empty()) fail("an IPv6 address in brackets is empty");
        std::string_view after = item.substr(close + 1);
        if (!after.empty()) {
          if (after.front() != ':') fail("an IPv6 address in brackets is followed by something other than a port");
          port = after.substr(1);
          if (port.empty()) fail("a host's port is empty");
        }
      } else if (const auto colon = item.rfind(':'); colon != std::string_view::npos) {
        host = item.substr(0, colon);
        port = item.substr(colon + 1);
        if (port.empty()) fail("a host's port is empty");
      }
      if (!port.empty()) {
        check_port(port);
        any_port = true;
      }
      if (count > 1) {
        hosts += ',';
        ports += ',';
      }
      // Decoding comes after the split, so "%2Ftmp" becomes the socket folder "/tmp"; a decoded
      // "," is refused because it would split the list libpq receives.
      const std::string decoded = decode(host, "a host");
      if (decoded.find(',') != std::string::npos) fail("a host holds an encoded \",\"");
      hosts += decoded;
      ports += port;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // A host list is added only when some name is non-empty: "," gives no host, and ":5432" gives
    // a port but no host.
    if (hosts.find_first_not_of(',') != std::string::npos) add("host", std::move(hosts));
    if (any_port) add("port", std::move(ports));
  }

  void check_port(std::string_view port) const {
    int number = 0;
    // from_chars must consume the whole text: "5432x" stops before the "x" and fails, "+5432" is
    // not a number to from_chars, and "0" or "70000" lie outside 1 to 65535.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      fail("a port is not a number from 1 to 65535");
    }
  }

  void read_query(std::string_view query) {
    // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped; a repeated keyword is
    // kept each time, in order.
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) fail("a query parameter has no \"=\"");
      std::string keyword = decode(pair.substr(0, eq), "a query parameter's name");
      std::string value = decode(pair.substr(eq + 1), "a query parameter's value");
      if (keyword == "ssl") {  // the JDBC spelling libpq also accepts
        if (value != "true") fail("the query parameter ssl takes only the value true");
        add("sslmode", "require");
        continue;
      }
      if (!libpq_keywords().contains(keyword)) {
        // The name is quoted: it is not the password (a "password" keyword is known).
        fail("libpq knows no connection option \"" + keyword + "\"");
      }
      add(std::move(keyword), std::move(value));
    }
  }

  std::string_view url_;
  std::string redacted_;
  std::vector<std::pair<std::string, std::string>> options_;
};

}  // namespace

// Scans every pair and keeps the last match, so a later pair overrides an earlier one.
const std::string* PostgresUrl::find(std::string_view keyword) const {
  const std::string* found = nullptr;
  for (const auto& [name, value] : options) {
    if (name == keyword) found = &value;
  }
  return found;
}

bool is_postgres_url(std::string_view url) { return scheme_length(url) > 0; }

PostgresUrl parse_postgres_url(std::string_view url) {
  // Redacted before the scheme check, so even the rejection message masks a password.
  std::string redacted = redact_database_url(url);
  if (!is_postgres_url(url)) {
    throw std::invalid_argument("not a PostgreSQL database URL (postgresql:// or postgres://): " + redacted);
  }
  return Parser(url, std::move(redacted)).parse();
}

std::string redact_database_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(url);
  const std::size_t start = separator + 3;
  const std::string_view rest = url.substr(start);
  // First the value of every "password=" pair, wherever "?" or "&" starts a pair (a name
  // that does not decode counts as "password").
  std::string masked;
  masked.reserve(rest.size());
  std::size_t piece_start = 0;
  while (piece_start <= rest.size()) {
    // The search starts one past piece_start, so the "?" or "&" that opens this piece is not found
    // again; each piece but the first starts with its delimiter. Example: rest
    // "u:p@h/db?password=x&a=b" gives "u:p@h/db", "?password=x" and "&a=b", masked as
    // "u:p@h/db?password=***&a=b".
    std::size_t piece_end = rest.find_first_of("?&", piece_start + 1);
    if (piece_end == std::string_view::npos) piece_end = rest.size();
    const std::string_view piece = rest.substr(piece_start, piece_end - piece_start);
    const bool delimited = piece_start > 0 || (!piece.empty() && (piece.front() == '?' || piece.front() == '&'));
    const auto eq = piece.find('=');
    if (delimited && eq != std::string_view::npos) {
      // The substring from 1 skips the delimiter: "?password=x" yields the name "password".
      const auto name = percent_decode(piece.substr(1, eq - 1));
      if (!name || *name == "password") {
        masked.append(piece.substr(0, eq + 1));
        masked.append(kMask);
      } else {
        masked.append(piece);
      }
    } else {
      masked.append(piece);
    }
    if (piece_end == rest.size()) break;
    piece_start = piece_end;
  }
  // Then the password of the user part: from the first ":" to the last "@", generously,
  // since a password someone forgot to encode may hold "/", "?" or "@".
  const auto at = masked.rfind('@');
  const auto colon = masked.find(':');
  if (at != std::string::npos && colon < at) masked.replace(colon + 1, at - colon - 1, kMask);
  return std::string(url.substr(0, start)) + masked;
}

}  // namespace korvane::db
