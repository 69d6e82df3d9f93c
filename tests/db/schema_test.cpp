#include "db/schema.hpp"

#include "support/db_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace korvane::db {
namespace {

using testing::RawConnection;
using testing::run_async;
using testing::TempDatabaseFile;

// What a table must look like, written out independently of the statements that create it.
// columns: "name TYPE [NN] [PK] [=default]" joined by ", ".
// indexes: "name(col,col)"; uniques: "[constraint name](col,col)";
// references: "col->table.col ON_DELETE".
struct ExpectedTable {
  std::string name;
  std::string columns;
  std::set<std::string> indexes;
  std::set<std::string> uniques;
  std::set<std::string> references;
};

const std::string kNow = "=CURRENT_TIMESTAMP";

std::vector<ExpectedTable> expected_tables() {
  return {
      {"users",
       "id VARCHAR(36) NN PK, strava_id INTEGER, name VARCHAR(255) NN, nickname VARCHAR(64), email VARCHAR(254), "
       "avatar_url VARCHAR(1024), weight_kg FLOAT NN, ftp INTEGER, token_version INTEGER NN ='1', "
       "device_identity_initialized BOOLEAN NN ='0', created_at DATETIME NN " +
           kNow + ", updated_at DATETIME NN " + kNow,
       {},
       {"(strava_id)"},
       {}},
      {"user_auth_providers",
       "id VARCHAR(36) NN PK, user_id VARCHAR(36) NN, provider VARCHAR(64) NN, provider_user_id VARCHAR(255) NN, "
       "display_name VARCHAR(255), avatar_url VARCHAR(1024), created_at DATETIME NN " +
           kNow + ", updated_at DATETIME NN " + kNow,
       {"ix_user_auth_providers_user_id(user_id)", "ix_user_auth_providers_provider(provider)"},
       {"uq_auth_provider_identity(provider,provider_user_id)", "uq_auth_provider_user_provider(user_id,provider)"},
       {"user_id->users.id NO ACTION"}},
      {"strava_tokens",
       "user_id VARCHAR(36) NN PK, access_token VARCHAR(2048) NN, refresh_token VARCHAR(2048) NN, "
       "expires_at DATETIME NN, created_at DATETIME NN " +
           kNow + ", updated_at DATETIME NN " + kNow,
       {},
       {},
       {"user_id->users.id NO ACTION"}},
      {"device_installations",
       "installation_id VARCHAR(64) NN PK, secret_hash VARCHAR(64) NN, user_id VARCHAR(36) NN, "
       "created_at DATETIME NN " +
           kNow + ", last_seen_at DATETIME NN " + kNow,
       {"ix_device_installations_user_id(user_id)"},
       {},
       {"user_id->users.id CASCADE"}},
      {"rider_profiles",
       "user_id VARCHAR(36) NN PK, weight_kg FLOAT NN, bike_weight_kg FLOAT NN, cda FLOAT NN, crr FLOAT NN, "
       "drivetrain_eta FLOAT NN, max_power_w INTEGER NN, updated_at DATETIME NN " +
           kNow,
       {},
       {},
       {}},
      {"routes",
       "id VARCHAR(36) NN PK, name VARCHAR(255) NN, source VARCHAR(32) NN, source_id VARCHAR(255), "
       "source_name VARCHAR(255), sport_type VARCHAR(64), moving_time_s INTEGER, start_date DATETIME, "
       "total_distance_m FLOAT NN, total_elevation_m FLOAT NN, created_by VARCHAR(36), "
       "summary_file_path VARCHAR(1024), detail_file_path VARCHAR(1024), detail_json JSON, "
       "streams_file_path VARCHAR(1024), created_at DATETIME NN " +
           kNow + ", updated_at DATETIME NN " + kNow,
       {},
       {"uq_routes_source_source_id_user(source,source_id,created_by)"},
       {"created_by->users.id NO ACTION"}},
      {"activities",
       "id VARCHAR(36) NN PK, source VARCHAR(32) NN, source_id VARCHAR(255) NN, user_id VARCHAR(36), "
       "name VARCHAR(255) NN, sport_type VARCHAR(64), distance_m FLOAT, moving_time_s INTEGER, "
       "total_elevation_m FLOAT, start_date DATETIME, has_streams BOOLEAN NN, summary_file_path VARCHAR(1024), "
       "detail_file_path VARCHAR(1024), detail_json JSON, streams_file_path VARCHAR(1024), "
       "created_at DATETIME NN " +
           kNow + ", updated_at DATETIME NN " + kNow,
       {},
       {"uq_activities_source_source_id_user(source,source_id,user_id)"},
       {"user_id->users.id NO ACTION"}},
      {"rides",
       "id VARCHAR(36) NN PK, user_id VARCHAR(36) NN, route_id VARCHAR(36) NN, name VARCHAR(255) NN, "
       "status VARCHAR(32) NN, started_at DATETIME NN " +
           kNow +
           ", ended_at DATETIME, distance_m FLOAT NN, duration_s FLOAT NN, elevation_gain_m FLOAT NN, "
           "avg_power_w FLOAT NN, avg_speed_mps FLOAT NN, log_path VARCHAR(512), strava_activity_id VARCHAR(64), "
           "uploaded_at DATETIME, finalization_operation_id VARCHAR(64)",
       {"ix_rides_user_id(user_id)", "ix_rides_route_id(route_id)"},
       {},
       {}},
      {"ride_summary",
       "ride_id VARCHAR(36) NN PK, distance_ridden_m FLOAT NN, moving_time_s FLOAT NN, total_time_s FLOAT NN, "
       "avg_speed_mps FLOAT NN, max_speed_mps FLOAT NN, avg_power_w FLOAT, max_power_w FLOAT, np_w FLOAT, "
       "avg_hr FLOAT, max_hr FLOAT, calories INTEGER, elevation_gain_m FLOAT NN, end_reason VARCHAR(32), "
       "finalized_at DATETIME NN " +
           kNow,
       {},
       {},
       {"ride_id->rides.id CASCADE"}},
      {"ride_sessions",
       "id VARCHAR(36) NN PK, route_id VARCHAR(36) NN, host_user_id VARCHAR(36), state VARCHAR(32) NN, "
       "created_at DATETIME NN " +
           kNow + ", updated_at DATETIME NN " + kNow + ", started_at DATETIME, finished_at DATETIME",
       {},
       {},
       {"route_id->routes.id NO ACTION", "host_user_id->users.id NO ACTION"}},
      {"session_riders",
       "id VARCHAR(36) NN PK, session_id VARCHAR(36) NN, user_id VARCHAR(36) NN, state VARCHAR(32) NN, "
       "distance_m FLOAT NN, joined_at DATETIME NN " +
           kNow,
       {},
       {"uq_session_riders_session_user(session_id,user_id)"},
       {"session_id->ride_sessions.id CASCADE", "user_id->users.id NO ACTION"}},
      {"client_sessions",
       "session_id VARCHAR(36) NN PK, user_id VARCHAR(36), machine_id VARCHAR(64) NN, app_version VARCHAR(64) NN, "
       "platform VARCHAR(32), arch VARCHAR(32), started_at DATETIME NN " +
           kNow + ", last_seen_at DATETIME NN " + kNow + ", ended_at DATETIME, end_reason VARCHAR(64)",
       {"ix_client_sessions_user_id(user_id)", "ix_client_sessions_machine_id(machine_id)",
        "ix_client_sessions_app_version(app_version)", "ix_client_sessions_platform(platform)",
        "ix_client_sessions_arch(arch)", "ix_client_sessions_started_at(started_at)",
        "ix_client_sessions_last_seen_at(last_seen_at)", "ix_client_sessions_ended_at(ended_at)",
        "ix_client_sessions_end_reason(end_reason)"},
       {},
       {"user_id->users.id NO ACTION"}},
      {"analytics_events",
       "id VARCHAR(36) NN PK, event_type VARCHAR(64) NN, session_id VARCHAR(36), user_id VARCHAR(36), "
       "ride_id VARCHAR(36), route_id VARCHAR(36), machine_id VARCHAR(64), app_version VARCHAR(64), "
       "platform VARCHAR(32), arch VARCHAR(32), metadata_json TEXT, occurred_at DATETIME NN " +
           kNow,
       {"ix_analytics_events_event_type(event_type)", "ix_analytics_events_session_id(session_id)",
        "ix_analytics_events_user_id(user_id)", "ix_analytics_events_ride_id(ride_id)",
        "ix_analytics_events_route_id(route_id)", "ix_analytics_events_machine_id(machine_id)",
        "ix_analytics_events_app_version(app_version)", "ix_analytics_events_platform(platform)",
        "ix_analytics_events_arch(arch)", "ix_analytics_events_occurred_at(occurred_at)"},
       {},
       {"session_id->client_sessions.session_id NO ACTION", "user_id->users.id NO ACTION",
        "ride_id->rides.id NO ACTION"}},
      {"ride_environments",
       "ride_id VARCHAR(36) NN PK, session_id VARCHAR(36), user_id VARCHAR(36), route_id VARCHAR(36), "
       "machine_id VARCHAR(64), app_version VARCHAR(64), platform VARCHAR(32), arch VARCHAR(32), "
       "trainer_name VARCHAR(255), trainer_type VARCHAR(64), trainer_status VARCHAR(64), hrm_name VARCHAR(255), "
       "hrm_type VARCHAR(64), hrm_status VARCHAR(64), started_at DATETIME NN " +
           kNow + ", ended_at DATETIME, end_reason VARCHAR(64)",
       {"ix_ride_environments_session_id(session_id)", "ix_ride_environments_user_id(user_id)",
        "ix_ride_environments_route_id(route_id)", "ix_ride_environments_machine_id(machine_id)",
        "ix_ride_environments_app_version(app_version)", "ix_ride_environments_platform(platform)",
        "ix_ride_environments_arch(arch)", "ix_ride_environments_trainer_type(trainer_type)",
        "ix_ride_environments_trainer_status(trainer_status)", "ix_ride_environments_hrm_type(hrm_type)",
        "ix_ride_environments_hrm_status(hrm_status)", "ix_ride_environments_started_at(started_at)",
        "ix_ride_environments_ended_at(ended_at)", "ix_ride_environments_end_reason(end_reason)"},
       {},
       {"ride_id->rides.id NO ACTION", "session_id->client_sessions.session_id NO ACTION",
        "user_id->users.id NO ACTION"}},
      {"client_messages",
       "id VARCHAR(255) NN PK, title VARCHAR(255), html TEXT NN, enabled BOOLEAN NN ='1', "
       "priority INTEGER NN ='0', min_app_version VARCHAR(64), max_app_version VARCHAR(64), platforms_json TEXT, "
       "archs_json TEXT, user_ids_json TEXT, deleted_at DATETIME, created_at DATETIME NN " +
           kNow + ", updated_at DATETIME NN " + kNow,
       {"ix_client_messages_enabled(enabled)", "ix_client_messages_priority(priority)",
        "ix_client_messages_min_app_version(min_app_version)", "ix_client_messages_max_app_version(max_app_version)",
        "ix_client_messages_deleted_at(deleted_at)", "ix_client_messages_created_at(created_at)"},
       {},
       {}},
      {"client_message_deliveries",
       "id VARCHAR(36) NN PK, message_id VARCHAR(255) NN, user_id VARCHAR(36), machine_id VARCHAR(64) NN, "
       "app_version VARCHAR(64) NN, platform VARCHAR(32), arch VARCHAR(32), delivered_at DATETIME NN " +
           kNow,
       {"ix_client_message_deliveries_message_id(message_id)", "ix_client_message_deliveries_user_id(user_id)",
        "ix_client_message_deliveries_machine_id(machine_id)", "ix_client_message_deliveries_platform(platform)",
        "ix_client_message_deliveries_arch(arch)"},
       {},
       {"message_id->client_messages.id NO ACTION"}},
      {"dialog_dismissals",
       "id VARCHAR(36) NN PK, dialog_type VARCHAR(64) NN, message_id VARCHAR(255), app_version VARCHAR(64) NN, "
       "machine_id VARCHAR(64) NN, user_id VARCHAR(36), dismissed_at DATETIME NN, received_at DATETIME NN " +
           kNow,
       {"ix_dialog_dismissals_dialog_type(dialog_type)", "ix_dialog_dismissals_machine_id(machine_id)",
        "ix_dialog_dismissals_user_id(user_id)"},
       {},
       {}},
      {"classic_catalog_nodes",
       "id VARCHAR(64) NN PK, parent_id VARCHAR(64), node_type VARCHAR(16) NN, position INTEGER NN, "
       "title VARCHAR(512) NN, child_count INTEGER NN, source_id VARCHAR(255), route_id VARCHAR(36), "
       "description TEXT, tags JSON NN, source_link JSON",
       {"ix_classic_catalog_nodes_parent_position(parent_id,position)", "ix_classic_catalog_nodes_source_id(source_id)",
        "ix_classic_catalog_nodes_route_id(route_id)"},
       {},
       {"parent_id->classic_catalog_nodes.id CASCADE", "route_id->routes.id SET NULL"}},
      {"strava_sign_ins",
       "state_key VARCHAR(64) NN PK, request_user_id VARCHAR(36) NN, status VARCHAR(16) NN, "
       "requester_address VARCHAR(64), requested_at DATETIME NN, expires_at DATETIME NN, "
       "code_exchanges INTEGER NN ='0', confirmation_hash VARCHAR(64), confirming BOOLEAN NN ='0', "
       "wrong_confirmations INTEGER NN ='0', browser_address VARCHAR(64), target_user_id VARCHAR(36), "
       "athlete_id INTEGER, athlete_name VARCHAR(255), athlete_avatar_url VARCHAR(1024), athlete_weight_kg FLOAT, "
       "athlete_ftp INTEGER, access_token VARCHAR(2048), refresh_token VARCHAR(2048), token_expires_at DATETIME, "
       "session_claims JSON, session_user JSON",
       {"ix_strava_sign_ins_expires_at(expires_at)", "ix_strava_sign_ins_request_user_id(request_user_id)"},
       {},
       {}},
      {"feedback_files",
       "file_name VARCHAR(255) NN PK, user_id VARCHAR(36) NN, created_at DATETIME NN " + kNow,
       {"ix_feedback_files_user_id(user_id)"},
       {},
       {}},
  };
}

std::string index_columns(RawConnection& raw, const std::string& index) {
  std::string out;
  for (const auto& row : raw.rows("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno")) {
    out += (out.empty() ? "" : ",") + row[0];
  }
  return out;
}

// The same description as ExpectedTable, read from a database file.
ExpectedTable describe(RawConnection& raw, const std::string& table) {
  ExpectedTable actual{table, "", {}, {}, {}};
  for (const auto& c : raw.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                                "') ORDER BY cid")) {
    std::string shape = c[0] + " " + c[1];
    if (c[2] == "1") shape += " NN";
    if (c[4] != "0") shape += " PK";
    if (c[3] != "NULL") shape += " =" + c[3];
    actual.columns += (actual.columns.empty() ? "" : ", ") + shape;
  }
  const std::string create_sql =
      raw.value("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
  for (const auto& index : raw.rows("SELECT name, origin FROM pragma_index_list('" + table + "')")) {
    const std::string columns = index_columns(raw, index[0]);
    if (index[1] == "c") {
      actual.indexes.insert(index[0] + "(" + columns + ")");
    } else if (index[1] == "u") {
      // SQLite keeps a constraint's name only in the table's statement.
      std::string spaced = columns;
      for (std::size_t pos = 0; (pos = spaced.find(',', pos)) != std::string::npos; pos += 2)
        spaced.replace(pos, 1, ", ");
      std::string name;
      const auto at = create_sql.find(" UNIQUE (" + spaced + ")");
      const auto constraint = create_sql.rfind("CONSTRAINT ", at);
      if (at != std::string::npos && constraint != std::string::npos && create_sql.find(',', constraint) > at) {
        name = create_sql.substr(constraint + 11, at - constraint - 11);
      }
      actual.uniques.insert(name + "(" + columns + ")");
    }
  }
  for (const auto& fk :
       raw.rows("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')")) {
    actual.references.insert(fk[0] + "->" + fk[1] + "." + fk[2] + " " + fk[3]);
  }
  return actual;
}

std::set<std::string> table_names(RawConnection& raw) {
  std::set<std::string> names;
  for (const auto& row : raw.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) names.insert(row[0]);
  return names;
}

// Every row of every table plus the schema, as text: compared before and after a run.
std::string snapshot(RawConnection& raw) {
  std::ostringstream out;
  for (const auto& row : raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out << row[0] << '|' << row[1] << '|' << row[2] << '\n';
  }
  for (const auto& table : table_names(raw)) {
    for (const auto& row : raw.rows("SELECT * FROM " + table + " ORDER BY rowid")) {
      out << table;
      for (const auto& value : row) out << '|' << value;
      out << '\n';
    }
  }
  return out.str();
}

TEST(SchemaTest, NewDatabaseGetsEveryTableColumnConstraintAndIndex) {
  TempDatabaseFile file;
  Database database(file.url());
  run_async(init_db(database));

  RawConnection raw(file.path());
  const auto expected = expected_tables();
  ASSERT_EQ(expected.size(), 20u);
  std::set<std::string> expected_names;
  for (const auto& table : expected) expected_names.insert(table.name);
  EXPECT_EQ(table_names(raw), expected_names);

  for (const auto& table : expected) {
    SCOPED_TRACE(table.name);
    const auto actual = describe(raw, table.name);
    EXPECT_EQ(actual.columns, table.columns);
    EXPECT_EQ(actual.indexes, table.indexes);
    EXPECT_EQ(actual.uniques, table.uniques);
    EXPECT_EQ(actual.references, table.references);
  }

  // A fresh database needs no upgrade: no provider rows, nothing else written.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM user_auth_providers"), "0");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM users"), "0");
}

TEST(SchemaTest, ServerDefaultsFillRowsInsertedByPlainSql) {
  TempDatabaseFile file;
  Database database(file.url());
  run_async(init_db(database));

  RawConnection raw(file.path());
  raw.exec("INSERT INTO users (id, name, weight_kg) VALUES ('u', 'Ann', 70.0)");
  raw.exec("INSERT INTO client_messages (id, html) VALUES ('m', '<p>')");
  const auto user = raw.rows(
      "SELECT token_version, device_identity_initialized, created_at, "
      "typeof(token_version), created_at = updated_at FROM users")[0];
  EXPECT_EQ(user[0], "1");
  EXPECT_EQ(user[1], "0");
  EXPECT_EQ(user[3], "integer");  // the quoted default takes the column's numeric affinity
  EXPECT_EQ(user[2].size(), std::string("2024-05-01 07:08:09").size());
  EXPECT_EQ(user[4], "1");
  EXPECT_EQ(raw.rows("SELECT enabled, priority FROM client_messages")[0], (std::vector<std::string>{"1", "0"}));
}

TEST(SchemaTest, ExistingTablesAreLeftAsTheyAre) {
  TempDatabaseFile file;
  {
    RawConnection raw(file.path());
    raw.exec("CREATE TABLE rider_profiles (user_id VARCHAR(36) NOT NULL PRIMARY KEY, weight_kg FLOAT)");
    raw.exec("INSERT INTO rider_profiles VALUES ('u', 80.0)");
  }
  Database database(file.url());
  run_async(init_db(database));

  RawConnection raw(file.path());
  EXPECT_EQ(describe(raw, "rider_profiles").columns, "user_id VARCHAR(36) NN PK, weight_kg FLOAT");
  EXPECT_EQ(raw.value("SELECT weight_kg FROM rider_profiles"), "80.0");
  EXPECT_EQ(table_names(raw).size(), 20u);
}

// An installation of an earlier version: tables without the columns added since, users that
// kept their Strava athlete only in users.strava_id (not yet unique then).
void build_legacy_database(RawConnection& raw, bool with_provider_table) {
  raw.exec(
      "CREATE TABLE users (id VARCHAR(36) NOT NULL PRIMARY KEY, strava_id INTEGER, name VARCHAR(255) NOT NULL, "
      "avatar_url VARCHAR(1024), weight_kg FLOAT NOT NULL, ftp INTEGER, "
      "created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL, updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT "
      "NULL)");
  raw.exec(
      "CREATE TABLE rides (id VARCHAR(36) NOT NULL PRIMARY KEY, user_id VARCHAR(36) NOT NULL, route_id VARCHAR(36) NOT "
      "NULL, "
      "name VARCHAR(255) NOT NULL, status VARCHAR(32) NOT NULL)");
  raw.exec("CREATE TABLE client_messages (id VARCHAR(255) NOT NULL PRIMARY KEY, html TEXT NOT NULL)");
  raw.exec(
      "CREATE TABLE device_installations (installation_id VARCHAR(64) NOT NULL PRIMARY KEY, "
      "secret_hash VARCHAR(64) NOT NULL, user_id VARCHAR(36) NOT NULL, created_at DATETIME)");
  if (with_provider_table) {
    raw.exec(
        "CREATE TABLE user_auth_providers (id VARCHAR(36) NOT NULL PRIMARY KEY, user_id VARCHAR(36) NOT NULL, "
        "provider VARCHAR(64) NOT NULL, provider_user_id VARCHAR(255) NOT NULL, display_name VARCHAR(255), "
        "avatar_url VARCHAR(1024), created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL, "
        "updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL, "
        "CONSTRAINT uq_auth_provider_identity UNIQUE (provider, provider_user_id), "
        "CONSTRAINT uq_auth_provider_user_provider UNIQUE (user_id, provider))");
  }
}

TEST(SchemaTest, LegacyDatabaseGetsMissingColumnsProviderRowsAndInstallationTimes) {
  TempDatabaseFile file;
  {
    RawConnection raw(file.path());
    build_legacy_database(raw, true);
    raw.exec(
        "INSERT INTO users (id, strava_id, name, avatar_url, weight_kg) VALUES "
        "('u1', 100, 'First', 'http://a/1', 70),"  // gets a provider row
        "('u2', 100, 'Second', NULL, 70),"         // same athlete as u1: skipped
        "('u3', 200, 'Linked', NULL, 70),"         // already has a strava row: skipped
        "('u4', 300, 'Taken', NULL, 70),"          // athlete 300 belongs to u5: skipped
        "('u5', NULL, 'Owner', NULL, 70),"
        "('u6', 400, 'Other provider', NULL, 70),"  // 400 is linked only under another provider
        "('u7', NULL, 'Device owner', NULL, 70)");
    raw.exec(
        "INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id) VALUES "
        "('p3', 'u3', 'strava', '201'), ('p5', 'u5', 'strava', '300'), ('pg', 'u7', 'google', '400')");
    raw.exec("INSERT INTO rides VALUES ('r1', 'u1', 'route', 'Ride', 'ended')");
    raw.exec("INSERT INTO client_messages VALUES ('m1', '<p>')");
    raw.exec(
        "INSERT INTO device_installations VALUES "
        "('i1', 'h', 'u7', '2023-01-02 03:04:05'), ('i2', 'h', 'u7', NULL), ('i3', 'h', 'u1', NULL)");
  }

  Database database(file.url());
  run_async(init_db(database));

  RawConnection raw(file.path());
  EXPECT_EQ(table_names(raw).size(), 20u);

  // Added columns, in order and with the stated defaults.
  EXPECT_EQ(describe(raw, "users").columns,
            "id VARCHAR(36) NN PK, strava_id INTEGER, name VARCHAR(255) NN, avatar_url VARCHAR(1024), "
            "weight_kg FLOAT NN, ftp INTEGER, created_at DATETIME NN " +
                kNow + ", updated_at DATETIME NN " + kNow +
                ", nickname VARCHAR(64), email VARCHAR(254), token_version INTEGER NN =1, "
                "device_identity_initialized BOOLEAN NN =0");
  EXPECT_EQ(describe(raw, "rides").columns,
            "id VARCHAR(36) NN PK, user_id VARCHAR(36) NN, route_id VARCHAR(36) NN, name VARCHAR(255) NN, "
            "status VARCHAR(32) NN, finalization_operation_id VARCHAR(64)");
  EXPECT_EQ(describe(raw, "client_messages").columns, "id VARCHAR(255) NN PK, html TEXT NN, deleted_at DATETIME");
  EXPECT_EQ(describe(raw, "device_installations").columns,
            "installation_id VARCHAR(64) NN PK, secret_hash VARCHAR(64) NN, user_id VARCHAR(36) NN, "
            "created_at DATETIME, last_seen_at DATETIME");

  // token_version 1 everywhere; device_identity_initialized only for installation owners.
  EXPECT_EQ(raw.rows("SELECT id, token_version, device_identity_initialized FROM users ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"u1", "1", "1"},
                                                   {"u2", "1", "0"},
                                                   {"u3", "1", "0"},
                                                   {"u4", "1", "0"},
                                                   {"u5", "1", "0"},
                                                   {"u6", "1", "0"},
                                                   {"u7", "1", "1"}}));

  // Provider rows for u1 and u6 only, carrying the user's name and avatar.
  EXPECT_EQ(raw.rows("SELECT user_id, provider, provider_user_id, display_name, avatar_url FROM user_auth_providers "
                     "WHERE id NOT IN ('p3', 'p5', 'pg') ORDER BY user_id"),
            (std::vector<std::vector<std::string>>{{"u1", "strava", "100", "First", "http://a/1"},
                                                   {"u6", "strava", "400", "Other provider", "NULL"}}));
  for (const auto& row :
       raw.rows("SELECT id, created_at, updated_at FROM user_auth_providers WHERE id NOT IN ('p3', 'p5', 'pg')")) {
    EXPECT_EQ(row[0].size(), 36u);
    EXPECT_EQ(row[0][14], '4');
    EXPECT_NE(row[1], "NULL");
    EXPECT_EQ(row[1], row[2]);
  }

  // Installation times: a missing last_seen_at takes the old created_at; missing both, now.
  const auto installations = raw.rows(
      "SELECT installation_id, created_at, last_seen_at, "
      "abs(strftime('%s', created_at) - strftime('%s', 'now')) < 120 FROM device_installations ORDER BY "
      "installation_id");
  ASSERT_EQ(installations.size(), 3u);
  EXPECT_EQ(installations[0][1], "2023-01-02 03:04:05");
  EXPECT_EQ(installations[0][2], "2023-01-02 03:04:05");
  for (int i : {1, 2}) {
    EXPECT_EQ(installations[i][1], installations[i][2]);
    EXPECT_EQ(installations[i][3], "1") << installations[i][1];
  }
}

TEST(SchemaTest, TheSignInTableGetsItsIndexesWhenItHasNone) {
  TempDatabaseFile file;
  {
    RawConnection raw(file.path());
    build_legacy_database(raw, true);
    const auto& all = tables();
    const auto sign_ins = std::find_if(all.begin(), all.end(), [](const auto& t) { return t.name == "strava_sign_ins"; });
    ASSERT_NE(sign_ins, all.end());
    raw.exec(std::string(sign_ins->create_sql));
    raw.exec("INSERT INTO strava_sign_ins (state_key, request_user_id, status, requested_at, expires_at) VALUES "
             "('k', 'u', 'pending', '2030-01-01 00:00:00', '2030-01-01 00:15:00')");
  }
  Database database(file.url());
  run_async(init_db(database));
  RawConnection raw(file.path());
  EXPECT_EQ(describe(raw, "strava_sign_ins").indexes,
            (std::set<std::string>{"ix_strava_sign_ins_expires_at(expires_at)",
                                   "ix_strava_sign_ins_request_user_id(request_user_id)"}));
  EXPECT_EQ(raw.value("SELECT request_user_id FROM strava_sign_ins"), "u");
}

TEST(SchemaTest, LegacyUsersGetProviderRowsWhenTheProviderTableIsNew) {
  TempDatabaseFile file;
  {
    RawConnection raw(file.path());
    build_legacy_database(raw, false);
    raw.exec(
        "INSERT INTO users (id, strava_id, name, weight_kg) VALUES ('a', 7, 'A', 70), ('b', 7, 'B', 70), ('c', 8, 'C', "
        "70)");
  }
  Database database(file.url());
  run_async(init_db(database));

  RawConnection raw(file.path());
  EXPECT_EQ(raw.rows("SELECT user_id, provider_user_id FROM user_auth_providers ORDER BY user_id"),
            (std::vector<std::vector<std::string>>{{"a", "7"}, {"c", "8"}}));
}

TEST(SchemaTest, SecondRunChangesNothing) {
  TempDatabaseFile file;
  {
    RawConnection raw(file.path());
    build_legacy_database(raw, false);
    raw.exec("INSERT INTO users (id, strava_id, name, weight_kg) VALUES ('a', 7, 'A', 70)");
    raw.exec("INSERT INTO device_installations VALUES ('i1', 'h', 'a', NULL)");
  }
  Database database(file.url());
  run_async(init_db(database));
  std::string first;
  {
    RawConnection raw(file.path());
    first = snapshot(raw);
  }
  run_async(init_db(database));
  RawConnection raw(file.path());
  EXPECT_EQ(snapshot(raw), first);
}

TEST(SchemaTest, FailedUpgradeLeavesTheDatabaseAsItWasAndPropagates) {
  TempDatabaseFile file;
  std::string before;
  {
    RawConnection raw(file.path());
    // Without a name column the legacy Strava step cannot read its users.
    raw.exec("CREATE TABLE users (id VARCHAR(36) NOT NULL PRIMARY KEY, strava_id INTEGER)");
    raw.exec("CREATE TABLE rides (id VARCHAR(36) NOT NULL PRIMARY KEY)");
    raw.exec("INSERT INTO users VALUES ('a', 7)");
    before = snapshot(raw);
  }
  Database database(file.url());
  EXPECT_THROW(run_async(init_db(database)), DatabaseError);

  RawConnection raw(file.path());
  EXPECT_EQ(snapshot(raw), before);
  EXPECT_FALSE(database.writer_gate().locked());
}

TEST(SchemaTest, LegacyRoutePointsAreDeletedForTheGivenRoutes) {
  TempDatabaseFile file;
  Database database(file.url());
  run_async(init_db(database));

  auto session = database.session();
  run_async(session.begin_write());
  // Without the table there is nothing to do.
  EXPECT_EQ(delete_legacy_route_points(session, {"r1"}), 0);

  session.execute("CREATE TABLE route_points (id INTEGER PRIMARY KEY, route_id VARCHAR(36), idx INTEGER)");
  session.execute("INSERT INTO route_points (route_id, idx) VALUES ('r1', 0), ('r1', 1), ('r2', 0), ('r3', 0)");
  EXPECT_EQ(delete_legacy_route_points(session, {}), 0);
  EXPECT_EQ(delete_legacy_route_points(session, {"r3", "r1", "missing"}), 3);
  session.commit();

  RawConnection raw(file.path());
  EXPECT_EQ(raw.rows("SELECT route_id FROM route_points"), (std::vector<std::vector<std::string>>{{"r2"}}));
}

TEST(SchemaTest, UpgradeStepsNeedAWriteTransaction) {
  TempDatabaseFile file;
  Database database(file.url());
  auto session = database.session();
  EXPECT_THROW(ensure_schema_updates(session), std::logic_error);
}

// The stock shell reads what the server wrote: no custom functions or collations involved.
TEST(SchemaTest, StockSqliteShellReadsTheDatabase) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 shell not installed";
  TempDatabaseFile file;
  {
    Database database(file.url());
    run_async(init_db(database));
    auto session = database.session();
    run_async(session.begin_write());
    session.execute("INSERT INTO users (id, name, weight_kg) VALUES (?, ?, ?)", "u1", "Ann", 71.5);
    session.execute(
        "INSERT INTO classic_catalog_nodes (id, node_type, position, title, child_count, tags) "
        "VALUES ('n', 'ride', 0, 'T', 0, ?)",
        Value::json(Json::array({"alps"})));
    session.commit();
  }
  const std::string command = "sqlite3 -readonly '" + file.path().string() +
                              "' \"PRAGMA integrity_check; SELECT name, weight_kg FROM users; "
                              "SELECT json_extract(tags, '$[0]') FROM classic_catalog_nodes;\" 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(output, "ok\nAnn|71.5\nalps\n");
}

}  // namespace
}  // namespace korvane::db
