#include "db/records.hpp"

#include "support/db_fixture.hpp"
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::run_async;
using testing::TempDatabaseFile;

class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() : database_(file_.url()) { run_async(init_db(database_)); }

  Session writer() {
    auto session = database_.session();
    run_async(session.begin_write());
    return session;
  }

  TempDatabaseFile file_;
  Database database_;
};

bool is_uuid4(const std::string& id) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, pattern);
}

TEST_F(RecordsTest, InsertGeneratesIdsAndReadsBackServerDefaults) {
  auto session = writer();
  User user;
  user.strava_id = 12345678901;
  insert(session, user);
  EXPECT_TRUE(is_uuid4(user.id)) << user.id;
  EXPECT_EQ(user.name, "Guest Rider");
  EXPECT_EQ(user.weight_kg, 75.0);
  EXPECT_EQ(user.token_version, 1);
  ASSERT_TRUE(user.created_at.has_value());
  ASSERT_TRUE(user.updated_at.has_value());
  EXPECT_LT(std::chrono::abs(*user.created_at - iso_time::now()), 2min);
  session.commit();

  auto reader = database_.session();
  const auto found = find<User>(reader, user.id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, user.id);
  EXPECT_EQ(found->strava_id, 12345678901);
  EXPECT_EQ(found->nickname, std::nullopt);
  EXPECT_EQ(found->created_at, user.created_at);
  EXPECT_FALSE(find<User>(reader, "no such id").has_value());

  // Every generated id differs.
  auto again = writer();
  User second;
  insert(again, second);
  EXPECT_NE(second.id, user.id);
}

TEST_F(RecordsTest, GivenKeysAndValuesAreKept) {
  auto session = writer();
  const UtcTime start = UtcTime(std::chrono::sys_days(std::chrono::year(2023) / 7 / 14)) + 6h + 30min + 15s + 42us;
  Route route{.id = "route-1", .name = "Col", .start_date = start, .created_by = "user-1"};
  route.detail_json = Json{{"points", {{{"lat", 45.1}, {"lon", 6.2}}}}};
  insert(session, route);
  EXPECT_EQ(route.id, "route-1");
  EXPECT_EQ(route.source, "manual");

  ClassicCatalogNode node{.id = "n1", .node_type = "category", .title = "Alps"};
  insert(session, node);
  session.commit();

  auto reader = database_.session();
  const auto stored = find<Route>(reader, "route-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->start_date, start);
  EXPECT_EQ(stored->detail_json, route.detail_json);
  EXPECT_EQ(find<ClassicCatalogNode>(reader, "n1")->tags, Json::array());

  RawConnection raw(file_.path());
  EXPECT_EQ(raw.rows("SELECT start_date, detail_json FROM routes"),
            (std::vector<std::vector<std::string>>{
                {"2023-07-14 06:30:15.000042", R"({"points":[{"lat":45.1,"lon":6.2}]})"}}));
  EXPECT_EQ(raw.rows("SELECT tags, source_link FROM classic_catalog_nodes"),
            (std::vector<std::vector<std::string>>{{"[]", "NULL"}}));
}

TEST_F(RecordsTest, UniqueColumnsRaiseIntegrityErrorsExceptForNulls) {
  auto session = writer();
  User a{.strava_id = 5};
  insert(session, a);
  User b{.strava_id = 5};
  EXPECT_THROW(insert(session, b), IntegrityError);
  User c;
  User d;
  insert(session, c);
  insert(session, d);  // nulls never collide

  UserAuthProvider link{.user_id = a.id, .provider = "strava", .provider_user_id = "5"};
  insert(session, link);
  UserAuthProvider same_athlete{.user_id = c.id, .provider = "strava", .provider_user_id = "5"};
  UserAuthProvider second_link{.user_id = a.id, .provider = "strava", .provider_user_id = "6"};
  EXPECT_THROW(insert(session, same_athlete), IntegrityError);
  EXPECT_THROW(insert(session, second_link), IntegrityError);
  session.commit();
  EXPECT_EQ(select<User>(session, "").size(), 3u);
}

TEST_F(RecordsTest, SelectTakesAClauseAndAliasedColumnLists) {
  auto session = writer();
  for (const char* name : {"b", "a", "c"}) {
    Ride ride{.user_id = "u1", .route_id = "r1", .name = name};
    insert(session, ride);
  }
  Ride other{.user_id = "u2", .route_id = "r1"};
  insert(session, other);
  session.commit();

  const auto rides = select<Ride>(session, "WHERE user_id = ? ORDER BY name", "u1");
  ASSERT_EQ(rides.size(), 3u);
  EXPECT_EQ(rides[0].name, "a");
  EXPECT_EQ(rides[2].name, "c");
  EXPECT_EQ(rides[0].status, "active");
  EXPECT_TRUE(rides[0].started_at.has_value());
  EXPECT_EQ(select_one<Ride>(session, "WHERE user_id = ?", "u2")->id, other.id);
  EXPECT_FALSE(select_one<Ride>(session, "WHERE user_id = ?", "nobody").has_value());

  EXPECT_EQ(select_list<SessionRider>("s"), "s.id, s.session_id, s.user_id, s.state, s.distance_m, s.joined_at");
  std::vector<Ride> joined;
  for (const Row& row : session.query("SELECT " + select_list<Ride>("r") + " FROM rides r WHERE r.name = ?", "b")) {
    joined.push_back(read_record<Ride>(row));
  }
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].user_id, "u1");
}

TEST_F(RecordsTest, UpdatesTouchTheUpdatedAtColumnUnlessTheySetIt) {
  auto session = writer();
  User a;
  User b;
  insert(session, a);
  insert(session, b);
  session.execute("UPDATE users SET updated_at = '2000-01-01 00:00:00'");

  struct Case {
    std::string label;
    Changes changes;
    std::string where;
    std::string expected_updated_at;  // empty: the database's current time
  };
  const std::string old_time = "2000-01-01 00:00:00";
  std::vector<Case> cases;
  cases.push_back({"one record", Changes().set("nickname", "Ann"), "id = ?", ""});
  cases.push_back({"sets it itself",
                   Changes().set("updated_at", UtcTime(std::chrono::sys_days(std::chrono::year(2001) / 1 / 1))),
                   "id = ?", "2001-01-01 00:00:00.000000"});
  cases.push_back({"expression", Changes().set_sql("token_version", "token_version + ?", 1), "id = ?", ""});

  RawConnection raw(file_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    session.execute("UPDATE users SET updated_at = ?", old_time);
    EXPECT_EQ(update(session, "users", c.changes, c.where, a.id), 1);
    const auto stored = find<User>(session, a.id);
    ASSERT_TRUE(stored.has_value());
    if (c.expected_updated_at.empty()) {
      EXPECT_LT(std::chrono::abs(*stored->updated_at - iso_time::now()), 2min);
    } else {
      EXPECT_EQ(iso_time::format_db(*stored->updated_at), c.expected_updated_at);
    }
    EXPECT_EQ(iso_time::format_db(*find<User>(session, b.id)->updated_at), "2000-01-01 00:00:00.000000");
  }
  EXPECT_EQ(find<User>(session, a.id)->nickname, "Ann");
  EXPECT_EQ(find<User>(session, a.id)->token_version, 2);

  // A bulk update touches every row it changes.
  session.execute("UPDATE users SET updated_at = ?", old_time);
  EXPECT_EQ(update(session, "users", Changes().set("weight_kg", 80.0), "weight_kg = ?", 75.0), 2);
  for (const auto& user : select<User>(session, "")) {
    EXPECT_EQ(user.weight_kg, 80.0);
    EXPECT_NE(iso_time::format_db(*user.updated_at), "2000-01-01 00:00:00.000000");
  }
}

TEST_F(RecordsTest, TablesWithoutATouchedColumnUpdateOnlyWhatIsSet) {
  auto session = writer();
  Ride ride{.user_id = "u", .route_id = "r"};
  insert(session, ride);
  EXPECT_EQ(touched_column("rides"), "");
  EXPECT_EQ(touched_column("client_messages"), "updated_at");
  EXPECT_EQ(
      update(session, "rides", Changes().set("status", "ended").set("ended_at", iso_time::now()), "id = ?", ride.id),
      1);
  EXPECT_EQ(find<Ride>(session, ride.id)->status, "ended");
}

TEST_F(RecordsTest, UpdateRefusesUnknownNamesAndMissingConditions) {
  auto session = writer();
  EXPECT_THROW(update(session, "users", Changes().set("no_such_column", 1), "1"), std::invalid_argument);
  EXPECT_THROW(update(session, "no_such_table", Changes().set("id", 1), "1"), std::invalid_argument);
  EXPECT_THROW(update(session, "users", Changes().set("name", "x"), ""), std::invalid_argument);
  EXPECT_THROW(update(session, "users", Changes(), "1"), std::invalid_argument);
}

TEST_F(RecordsTest, EraseDeletesOnlyTheRecordItself) {
  auto session = writer();
  User user;
  insert(session, user);
  StravaToken token{.user_id = user.id, .access_token = "a", .refresh_token = "r", .expires_at = iso_time::now()};
  insert(session, token);

  EXPECT_EQ(erase<User>(session, user.id), 1);
  EXPECT_FALSE(find<User>(session, user.id).has_value());
  // Dependent rows are the business of whoever owns the deletion.
  EXPECT_TRUE(find<StravaToken>(session, user.id).has_value());
  EXPECT_EQ(erase<User>(session, user.id), 0);
}

TEST_F(RecordsTest, UpdateRecordWritesTheNamedColumnsFromTheRecord) {
  auto session = writer();
  User user{.name = "Before", .weight_kg = 70.0};
  insert(session, user);
  User other;
  insert(session, other);

  user.name = "After";
  user.weight_kg = 81.5;
  user.ftp = 250;
  EXPECT_EQ(update_record(session, user, {"name", "ftp"}), 1);
  const auto stored = find<User>(session, user.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "After");
  EXPECT_EQ(stored->ftp, 250);
  EXPECT_EQ(stored->weight_kg, 70.0);  // not named, not written
  EXPECT_EQ(find<User>(session, other.id)->name, "Guest Rider");
  EXPECT_THROW(update_record(session, user, {"no_such_column"}), std::invalid_argument);

  // A record whose key names no row changes nothing.
  RideSummary summary{.ride_id = "no-such-ride", .distance_ridden_m = 5.0};
  EXPECT_EQ(update_record(session, summary, {"distance_ridden_m"}), 0);
}

// Every record maps to its table: its columns are the table's, in order, and an insert with
// only the required members set succeeds and reads back.
TEST_F(RecordsTest, EveryTableHasAWorkingRecord) {
  auto session = writer();
  const auto t = iso_time::now();
  auto round_trip = [&](auto record) {
    using R = decltype(record);
    insert(session, record);
    const auto key = record.*(std::get<0>(R::columns()).member);
    const auto stored = find<R>(session, key);
    ASSERT_TRUE(stored.has_value()) << R::kTable;
    std::string table_columns;
    for (const Row& row : session.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", R::kTable)) {
      table_columns += (table_columns.empty() ? "" : ", ") + row.get<std::string>(0);
    }
    EXPECT_EQ(select_list<R>(), table_columns);
  };
  round_trip(User{});
  round_trip(UserAuthProvider{.user_id = "u", .provider = "strava", .provider_user_id = "1"});
  round_trip(StravaToken{.user_id = "u", .access_token = "a", .refresh_token = "r", .expires_at = t});
  round_trip(DeviceInstallation{.installation_id = "i", .secret_hash = "h", .user_id = "u"});
  round_trip(RiderProfile{.user_id = "u"});
  round_trip(Route{.name = "r"});
  round_trip(Activity{.source_id = "1", .name = "a"});
  round_trip(Ride{.user_id = "u", .route_id = "r"});
  round_trip(RideSummary{.ride_id = "r"});
  round_trip(RideSession{.route_id = "r"});
  round_trip(SessionRider{.session_id = "s", .user_id = "u"});
  round_trip(ClientSession{.machine_id = "m", .app_version = "1"});
  round_trip(AnalyticsEvent{.event_type = "e"});
  round_trip(RideEnvironment{.ride_id = "r"});
  round_trip(ClientMessage{.id = "m", .html = "<p>"});
  round_trip(ClientMessageDelivery{.message_id = "m", .machine_id = "m", .app_version = "1"});
  round_trip(DialogDismissal{.dialog_type = "d", .app_version = "1", .machine_id = "m", .dismissed_at = t});
  round_trip(ClassicCatalogNode{.id = "n", .node_type = "ride", .title = "t"});
  session.commit();
}

}  // namespace
}  // namespace korvane::db
