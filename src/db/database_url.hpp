// What a `database_url` selects, and its form for log lines and error texts.
//
// "postgresql://" and "postgres://" URLs name a PostgreSQL server in libpq's URI form:
//   postgresql://[user[:password]@][host][:port][,host[:port]...][/dbname][?keyword=value&...]
// User, password, host, database name and query values are percent-decoded; a host in
// brackets is an IPv6 address; a host beginning with "/" (written "%2F...") is the folder of
// a Unix socket. Every query keyword is passed to libpq as it is (sslmode, sslrootcert,
// application_name, options, target_session_attrs, ...); a keyword libpq does not know is
// refused here, so a typo stops start-up instead of the first connection. Anything else is
// SQLite's (database_path in database.hpp).
//
// A password never leaves this module in clear: error texts quote the URL only in its
// redacted form, and never quote a single part of it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::db {

// The connection keywords and values of a PostgreSQL URL, in the URL's order.
struct PostgresUrl {
  std::vector<std::pair<std::string, std::string>> options;
  std::string redacted;  // the URL with its password replaced by "***"

  // The value of the last occurrence of `keyword` (libpq lets the last one win); null when
  // absent.
  const std::string* find(std::string_view keyword) const;
};

// True when the URL's scheme selects PostgreSQL.
bool is_postgres_url(std::string_view url);

// Parses a PostgreSQL URL. Throws std::invalid_argument naming the redacted URL and what is
// wrong with it.
PostgresUrl parse_postgres_url(std::string_view url);

// The URL with the password of its user part and any "password" query value replaced by
// "***". Texts without "://" (SQLite paths) come back unchanged. Works on any text, also
// on URLs that do not parse, and masks generously where the form is ambiguous.
std::string redact_database_url(std::string_view url);

}  // namespace korvane::db
