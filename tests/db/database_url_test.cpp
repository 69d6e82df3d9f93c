#include "db/database_url.hpp"

#include "db/database.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvane::db {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

TEST(PostgresUrlTest, SchemesSelectPostgres) {
  EXPECT_TRUE(is_postgres_url("postgresql://h/db"));
  EXPECT_TRUE(is_postgres_url("postgres://h/db"));
  for (const char* url : {"sqlite:///cloud.db", "cloud.db", "postgresql+psycopg://h/db", "POSTGRESQL://h/db", ""}) {
    EXPECT_FALSE(is_postgres_url(url)) << url;
  }
}

TEST(PostgresUrlTest, GivesLibpqItsKeywords) {
  struct Case {
    std::string url;
    Options options;
  };
  const Case cases[] = {
      {"postgresql://korvane:s3cr3t@db.example.net:5433/cloud",
       {{"user", "korvane"}, {"password", "s3cr3t"}, {"host", "db.example.net"}, {"port", "5433"}, {"dbname", "cloud"}}},
      {"postgres://db.example.net/cloud", {{"host", "db.example.net"}, {"dbname", "cloud"}}},
      // User and password are percent-decoded; "+" stays "+".
      {"postgresql://us%40er:p%40ss%3Aw%2Fo+rd%25@h/db",
       {{"user", "us@er"}, {"password", "p@ss:w/o+rd%"}, {"host", "h"}, {"dbname", "db"}}},
      // An unencoded "@" or ":" in the password is still read whole.
      {"postgresql://u:a@b:c@h/db", {{"user", "u"}, {"password", "a@b:c"}, {"host", "h"}, {"dbname", "db"}}},
      {"postgresql://u:@h/db", {{"user", "u"}, {"password", ""}, {"host", "h"}, {"dbname", "db"}}},
      // libpq options pass through, decoded, in order.
      {"postgresql://h/db?sslmode=verify-full&sslrootcert=%2Fetc%2Fca.pem&application_name=a%20b",
       {{"host", "h"},
        {"dbname", "db"},
        {"sslmode", "verify-full"},
        {"sslrootcert", "/etc/ca.pem"},
        {"application_name", "a b"}}},
      {"postgresql://h/db?options=-c%20search_path%3Dx&target_session_attrs=read-write",
       {{"host", "h"}, {"dbname", "db"}, {"options", "-c search_path=x"}, {"target_session_attrs", "read-write"}}},
      {"postgresql://h?application_name=a@b", {{"host", "h"}, {"application_name", "a@b"}}},
      {"postgresql://h/db?ssl=true", {{"host", "h"}, {"dbname", "db"}, {"sslmode", "require"}}},
      // Several hosts; IPv6 in brackets; a port for some of them only.
      {"postgresql://a:5432,[::1]:5433,b/db", {{"host", "a,::1,b"}, {"port", "5432,5433,"}, {"dbname", "db"}}},
      {"postgresql://[2001:db8::1]/db", {{"host", "2001:db8::1"}, {"dbname", "db"}}},
      // A Unix socket folder; no host at all (libpq's default).
      {"postgresql://%2Fvar%2Frun%2Fpostgresql/db", {{"host", "/var/run/postgresql"}, {"dbname", "db"}}},
      {"postgresql:///db?host=%2Ftmp", {{"dbname", "db"}, {"host", "/tmp"}}},
      {"postgresql://", {}},
  };
  for (const auto& c : cases) {
    const PostgresUrl parsed = parse_postgres_url(c.url);
    EXPECT_EQ(parsed.options, c.options) << c.url;
  }
  const PostgresUrl twice = parse_postgres_url("postgresql://h/a?dbname=b");
  ASSERT_NE(twice.find("dbname"), nullptr);
  EXPECT_EQ(*twice.find("dbname"), "b");  // libpq lets the last one win
  EXPECT_EQ(twice.find("user"), nullptr);
}

// Every refusal names the URL redacted and never a part of the password.
TEST(PostgresUrlTest, RefusesMalformedUrlsWithoutShowingThePassword) {
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"postgresql://u:s3cr3t@h:0/db", "a port is not a number from 1 to 65535"},
      {"postgresql://u:s3cr3t@h:65536/db", "a port is not a number from 1 to 65535"},
      {"postgresql://u:s3cr3t@h:54x/db", "a port is not a number from 1 to 65535"},
      {"postgresql://u:s3cr3t@h:/db", "a host's port is empty"},
      {"postgresql://u:s3cr3t@[::1/db", "lacks its closing"},
      {"postgresql://u:s3cr3t@[::1]x/db", "followed by something other than a port"},
      {"postgresql://u:s3cr%zzt@h/db", "the password holds a malformed %-escape"},
      {"postgresql://u:s3cr3t%00@h/db", "the password holds a malformed %-escape or an encoded NUL"},
      {"postgresql://u:s3cr3t@h/db?sslmod=require", "libpq knows no connection option \"sslmod\""},
      {"postgresql://u:s3cr3t@h/db?sslmode", "a query parameter has no \"=\""},
      {"postgresql://u:s3cr3t@h/db?ssl=false", "ssl takes only the value true"},
      {"postgresql://u:s3cr3t@a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q/db", "more than 16 hosts"},
      // A password with an unencoded "/" cannot be told from a path.
      {"postgresql://u:s3/cr3t@h/db", "a port is not a number"},
      {"postgresql://u:1234/s3cr3t@h/db", "an \"@\" follows the host; percent-encode"},
      {"postgres" + std::string("ql://u:s3cr3t@h/") + std::string(9000, 'x'), "longer than 8192 bytes"},
      {"mysql://u:s3cr3t@h/db", "not a PostgreSQL database URL"},
  };
  for (const auto& c : cases) {
    try {
      parse_postgres_url(c.url);
      ADD_FAILURE() << "accepted: " << c.url;
    } catch (const std::invalid_argument& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      for (const char* fragment : {"s3cr3t", "s3cr", "cr3t", "s3/"}) {
        EXPECT_EQ(text.find(fragment), std::string::npos) << text;
      }
    }
  }
}

TEST(PostgresUrlTest, RedactionMasksEveryPassword) {
  struct Case {
    std::string url;
    std::string redacted;
  };
  const Case cases[] = {
      {"postgresql://korvane:s3cr3t@h:5432/db", "postgresql://korvane:***@h:5432/db"},
      {"postgres://korvane@h/db", "postgres://korvane@h/db"},
      {"postgresql://:s3cr3t@h/db", "postgresql://:***@h/db"},
      {"postgresql://u:a@b:c@h/db", "postgresql://u:***@h/db"},
      {"postgresql://u:s3/cr3t@h/db", "postgresql://u:***@h/db"},  // also where the parser gives up
      {"postgresql://h/db?sslmode=require&password=s3cr3t&application_name=x",
       "postgresql://h/db?sslmode=require&password=***&application_name=x"},
      {"postgresql://h/db?pass%77ord=s3cr3t", "postgresql://h/db?pass%77ord=***"},
      {"postgresql://h/db?pass%zzord=s3cr3t", "postgresql://h/db?pass%zzord=***"},
      {"mysql://u:s3cr3t@h/db", "mysql://u:***@h/db"},
      {"sqlite:////var/lib/cloud.db", "sqlite:////var/lib/cloud.db"},
      {"./cloud:db@x", "./cloud:db@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_database_url(c.url), c.redacted) << c.url;
  EXPECT_EQ(parse_postgres_url("postgresql://u:s3cr3t@h/db").redacted, "postgresql://u:***@h/db");
}

// The SQLite side refuses the URLs it does not serve without showing their passwords.
TEST(PostgresUrlTest, SqlitePathRefusalsAreRedacted) {
  for (const std::string url : {"postgresql://u:s3cr3t@h/db", "mysql://u:s3cr3t@h/db", "sqlite://u:s3cr3t@h/db"}) {
    try {
      database_path(url);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(":***@h/db"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace korvane::db
