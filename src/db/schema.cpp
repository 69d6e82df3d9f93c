/*
 * Defines the server's SQLite schema and brings an existing database file up to it. kTables holds
 * each table's CREATE statement and its indexes. init_db opens one write transaction, creates any
 * table that is absent, then runs ensure_schema_updates to add columns, backfill values, link
 * older Strava users to provider rows and add indexes for tables made in earlier layouts. The
 * steps must run in that order: the updates need the write transaction and should see the tables
 * just created. tables(), file_path_columns() and delete_legacy_route_points give other code read
 * access to the schema and a way to clear a table that kTables no longer defines.
 */
#include "db/schema.hpp"

#include "common/crypto.hpp"

#include <algorithm>
#include <set>

namespace korvane::db {

namespace {

// The statements keep the layout of the tables that earlier versions created, so that old
// and new files look alike to anyone reading them with `sqlite3`.
// Server defaults of the form DEFAULT (CURRENT_TIMESTAMP) give whole-second UTC text.
const std::vector<TableSchema> kTables = {
    {"users",
     R"(CREATE TABLE users (
	id VARCHAR(36) NOT NULL,
	strava_id INTEGER,
	name VARCHAR(255) NOT NULL,
	nickname VARCHAR(64),
	email VARCHAR(254),
	avatar_url VARCHAR(1024),
	weight_kg FLOAT NOT NULL,
	ftp INTEGER,
	token_version INTEGER DEFAULT '1' NOT NULL,
	device_identity_initialized BOOLEAN DEFAULT '0' NOT NULL,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id),
	UNIQUE (strava_id)
))",
     {}},
    {"user_auth_providers",
     R"(CREATE TABLE user_auth_providers (
	id VARCHAR(36) NOT NULL,
	user_id VARCHAR(36) NOT NULL,
	provider VARCHAR(64) NOT NULL,
	provider_user_id VARCHAR(255) NOT NULL,
	display_name VARCHAR(255),
	avatar_url VARCHAR(1024),
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_auth_provider_identity UNIQUE (provider, provider_user_id),
	CONSTRAINT uq_auth_provider_user_provider UNIQUE (user_id, provider),
	FOREIGN KEY(user_id) REFERENCES users (id)
))",
     {{"ix_user_auth_providers_user_id", "user_id"}, {"ix_user_auth_providers_provider", "provider"}}},
    {"strava_tokens",
     R"(CREATE TABLE strava_tokens (
	user_id VARCHAR(36) NOT NULL,
	access_token VARCHAR(2048) NOT NULL,
	refresh_token VARCHAR(2048) NOT NULL,
	expires_at DATETIME NOT NULL,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (user_id),
	FOREIGN KEY(user_id) REFERENCES users (id)
))",
     {}},
    {"device_installations",
     R"(CREATE TABLE device_installations (
	installation_id VARCHAR(64) NOT NULL,
	secret_hash VARCHAR(64) NOT NULL,
	user_id VARCHAR(36) NOT NULL,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	last_seen_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (installation_id),
	FOREIGN KEY(user_id) REFERENCES users (id) ON DELETE CASCADE
))",
     {{"ix_device_installations_user_id", "user_id"}}},
    {"rider_profiles",
     R"(CREATE TABLE rider_profiles (
	user_id VARCHAR(36) NOT NULL,
	weight_kg FLOAT NOT NULL,
	bike_weight_kg FLOAT NOT NULL,
	cda FLOAT NOT NULL,
	crr FLOAT NOT NULL,
	drivetrain_eta FLOAT NOT NULL,
	max_power_w INTEGER NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (user_id)
))",
     {}},
    {"routes",
     R"(CREATE TABLE routes (
	id VARCHAR(36) NOT NULL,
	name VARCHAR(255) NOT NULL,
	source VARCHAR(32) NOT NULL,
	source_id VARCHAR(255),
	source_name VARCHAR(255),
	sport_type VARCHAR(64),
	moving_time_s INTEGER,
	start_date DATETIME,
	total_distance_m FLOAT NOT NULL,
	total_elevation_m FLOAT NOT NULL,
	created_by VARCHAR(36),
	summary_file_path VARCHAR(1024),
	detail_file_path VARCHAR(1024),
	detail_json JSON,
	streams_file_path VARCHAR(1024),
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_routes_source_source_id_user UNIQUE (source, source_id, created_by),
	FOREIGN KEY(created_by) REFERENCES users (id)
))",
     {}},
    {"activities",
     R"(CREATE TABLE activities (
	id VARCHAR(36) NOT NULL,
	source VARCHAR(32) NOT NULL,
	source_id VARCHAR(255) NOT NULL,
	user_id VARCHAR(36),
	name VARCHAR(255) NOT NULL,
	sport_type VARCHAR(64),
	distance_m FLOAT,
	moving_time_s INTEGER,
	total_elevation_m FLOAT,
	start_date DATETIME,
	has_streams BOOLEAN NOT NULL,
	summary_file_path VARCHAR(1024),
	detail_file_path VARCHAR(1024),
	detail_json JSON,
	streams_file_path VARCHAR(1024),
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_activities_source_source_id_user UNIQUE (source, source_id, user_id),
	FOREIGN KEY(user_id) REFERENCES users (id)
))",
     {}},
    {"rides",
     R"(CREATE TABLE rides (
	id VARCHAR(36) NOT NULL,
	user_id VARCHAR(36) NOT NULL,
	route_id VARCHAR(36) NOT NULL,
	name VARCHAR(255) NOT NULL,
	status VARCHAR(32) NOT NULL,
	started_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	ended_at DATETIME,
	distance_m FLOAT NOT NULL,
	duration_s FLOAT NOT NULL,
	elevation_gain_m FLOAT NOT NULL,
	avg_power_w FLOAT NOT NULL,
	avg_speed_mps FLOAT NOT NULL,
	log_path VARCHAR(512),
	strava_activity_id VARCHAR(64),
	uploaded_at DATETIME,
	finalization_operation_id VARCHAR(64),
	PRIMARY KEY (id)
))",
     {{"ix_rides_user_id", "user_id"}, {"ix_rides_route_id", "route_id"}}},
    {"ride_summary",
     R"(CREATE TABLE ride_summary (
	ride_id VARCHAR(36) NOT NULL,
	distance_ridden_m FLOAT NOT NULL,
	moving_time_s FLOAT NOT NULL,
	total_time_s FLOAT NOT NULL,
	avg_speed_mps FLOAT NOT NULL,
	max_speed_mps FLOAT NOT NULL,
	avg_power_w FLOAT,
	max_power_w FLOAT,
	np_w FLOAT,
	avg_hr FLOAT,
	max_hr FLOAT,
	calories INTEGER,
	elevation_gain_m FLOAT NOT NULL,
	end_reason VARCHAR(32),
	finalized_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (ride_id),
	FOREIGN KEY(ride_id) REFERENCES rides (id) ON DELETE CASCADE
))",
     {}},
    {"ride_sessions",
     R"(CREATE TABLE ride_sessions (
	id VARCHAR(36) NOT NULL,
	route_id VARCHAR(36) NOT NULL,
	host_user_id VARCHAR(36),
	state VARCHAR(32) NOT NULL,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	started_at DATETIME,
	finished_at DATETIME,
	PRIMARY KEY (id),
	FOREIGN KEY(route_id) REFERENCES routes (id),
	FOREIGN KEY(host_user_id) REFERENCES users (id)
))",
     {}},
    {"session_riders",
     R"(CREATE TABLE session_riders (
	id VARCHAR(36) NOT NULL,
	session_id VARCHAR(36) NOT NULL,
	user_id VARCHAR(36) NOT NULL,
	state VARCHAR(32) NOT NULL,
	distance_m FLOAT NOT NULL,
	joined_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id),
	CONSTRAINT uq_session_riders_session_user UNIQUE (session_id, user_id),
	FOREIGN KEY(session_id) REFERENCES ride_sessions (id) ON DELETE CASCADE,
	FOREIGN KEY(user_id) REFERENCES users (id)
))",
     {}},
    {"client_sessions",
     R"(CREATE TABLE client_sessions (
	session_id VARCHAR(36) NOT NULL,
	user_id VARCHAR(36),
	machine_id VARCHAR(64) NOT NULL,
	app_version VARCHAR(64) NOT NULL,
	platform VARCHAR(32),
	arch VARCHAR(32),
	started_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	last_seen_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	ended_at DATETIME,
	end_reason VARCHAR(64),
	PRIMARY KEY (session_id),
	FOREIGN KEY(user_id) REFERENCES users (id)
))",
     {{"ix_client_sessions_user_id", "user_id"},
      {"ix_client_sessions_machine_id", "machine_id"},
      {"ix_client_sessions_app_version", "app_version"},
      {"ix_client_sessions_platform", "platform"},
      {"ix_client_sessions_arch", "arch"},
      {"ix_client_sessions_started_at", "started_at"},
      {"ix_client_sessions_last_seen_at", "last_seen_at"},
      {"ix_client_sessions_ended_at", "ended_at"},
      {"ix_client_sessions_end_reason", "end_reason"}}},
    {"analytics_events",
     R"(CREATE TABLE analytics_events (
	id VARCHAR(36) NOT NULL,
	event_type VARCHAR(64) NOT NULL,
	session_id VARCHAR(36),
	user_id VARCHAR(36),
	ride_id VARCHAR(36),
	route_id VARCHAR(36),
	machine_id VARCHAR(64),
	app_version VARCHAR(64),
	platform VARCHAR(32),
	arch VARCHAR(32),
	metadata_json TEXT,
	occurred_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(session_id) REFERENCES client_sessions (session_id),
	FOREIGN KEY(user_id) REFERENCES users (id),
	FOREIGN KEY(ride_id) REFERENCES rides (id)
))",
     {{"ix_analytics_events_event_type", "event_type"},
      {"ix_analytics_events_session_id", "session_id"},
      {"ix_analytics_events_user_id", "user_id"},
      {"ix_analytics_events_ride_id", "ride_id"},
      {"ix_analytics_events_route_id", "route_id"},
      {"ix_analytics_events_machine_id", "machine_id"},
      {"ix_analytics_events_app_version", "app_version"},
      {"ix_analytics_events_platform", "platform"},
      {"ix_analytics_events_arch", "arch"},
      {"ix_analytics_events_occurred_at", "occurred_at"}}},
    {"ride_environments",
     R"(CREATE TABLE ride_environments (
	ride_id VARCHAR(36) NOT NULL,
	session_id VARCHAR(36),
	user_id VARCHAR(36),
	route_id VARCHAR(36),
	machine_id VARCHAR(64),
	app_version VARCHAR(64),
	platform VARCHAR(32),
	arch VARCHAR(32),
	trainer_name VARCHAR(255),
	trainer_type VARCHAR(64),
	trainer_status VARCHAR(64),
	hrm_name VARCHAR(255),
	hrm_type VARCHAR(64),
	hrm_status VARCHAR(64),
	started_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	ended_at DATETIME,
	end_reason VARCHAR(64),
	PRIMARY KEY (ride_id),
	FOREIGN KEY(ride_id) REFERENCES rides (id),
	FOREIGN KEY(session_id) REFERENCES client_sessions (session_id),
	FOREIGN KEY(user_id) REFERENCES users (id)
))",
     {{"ix_ride_environments_session_id", "session_id"},
      {"ix_ride_environments_user_id", "user_id"},
      {"ix_ride_environments_route_id", "route_id"},
      {"ix_ride_environments_machine_id", "machine_id"},
      {"ix_ride_environments_app_version", "app_version"},
      {"ix_ride_environments_platform", "platform"},
      {"ix_ride_environments_arch", "arch"},
      {"ix_ride_environments_trainer_type", "trainer_type"},
      {"ix_ride_environments_trainer_status", "trainer_status"},
      {"ix_ride_environments_hrm_type", "hrm_type"},
      {"ix_ride_environments_hrm_status", "hrm_status"},
      {"ix_ride_environments_started_at", "started_at"},
      {"ix_ride_environments_ended_at", "ended_at"},
      {"ix_ride_environments_end_reason", "end_reason"}}},
    {"client_messages",
     R"(CREATE TABLE client_messages (
	id VARCHAR(255) NOT NULL,
	title VARCHAR(255),
	html TEXT NOT NULL,
	enabled BOOLEAN DEFAULT '1' NOT NULL,
	priority INTEGER DEFAULT '0' NOT NULL,
	min_app_version VARCHAR(64),
	max_app_version VARCHAR(64),
	platforms_json TEXT,
	archs_json TEXT,
	user_ids_json TEXT,
	deleted_at DATETIME,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	updated_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id)
))",
     {{"ix_client_messages_enabled", "enabled"},
      {"ix_client_messages_priority", "priority"},
      {"ix_client_messages_min_app_version", "min_app_version"},
      {"ix_client_messages_max_app_version", "max_app_version"},
      {"ix_client_messages_deleted_at", "deleted_at"},
      {"ix_client_messages_created_at", "created_at"}}},
    {"client_message_deliveries",
     R"(CREATE TABLE client_message_deliveries (
	id VARCHAR(36) NOT NULL,
	message_id VARCHAR(255) NOT NULL,
	user_id VARCHAR(36),
	machine_id VARCHAR(64) NOT NULL,
	app_version VARCHAR(64) NOT NULL,
	platform VARCHAR(32),
	arch VARCHAR(32),
	delivered_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id),
	FOREIGN KEY(message_id) REFERENCES client_messages (id)
))",
     {{"ix_client_message_deliveries_message_id", "message_id"},
      {"ix_client_message_deliveries_user_id", "user_id"},
      {"ix_client_message_deliveries_machine_id", "machine_id"},
      {"ix_client_message_deliveries_platform", "platform"},
      {"ix_client_message_deliveries_arch", "arch"}}},
    {"dialog_dismissals",
     R"(CREATE TABLE dialog_dismissals (
	id VARCHAR(36) NOT NULL,
	dialog_type VARCHAR(64) NOT NULL,
	message_id VARCHAR(255),
	app_version VARCHAR(64) NOT NULL,
	machine_id VARCHAR(64) NOT NULL,
	user_id VARCHAR(36),
	dismissed_at DATETIME NOT NULL,
	received_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (id)
))",
     {{"ix_dialog_dismissals_dialog_type", "dialog_type"},
      {"ix_dialog_dismissals_machine_id", "machine_id"},
      {"ix_dialog_dismissals_user_id", "user_id"}}},
    {"classic_catalog_nodes",
     R"(CREATE TABLE classic_catalog_nodes (
	id VARCHAR(64) NOT NULL,
	parent_id VARCHAR(64),
	node_type VARCHAR(16) NOT NULL,
	position INTEGER NOT NULL,
	title VARCHAR(512) NOT NULL,
	child_count INTEGER NOT NULL,
	source_id VARCHAR(255),
	route_id VARCHAR(36),
	description TEXT,
	tags JSON NOT NULL,
	source_link JSON,
	PRIMARY KEY (id),
	FOREIGN KEY(parent_id) REFERENCES classic_catalog_nodes (id) ON DELETE CASCADE,
	FOREIGN KEY(route_id) REFERENCES routes (id) ON DELETE SET NULL
))",
     {{"ix_classic_catalog_nodes_parent_position", "parent_id, position"},
      {"ix_classic_catalog_nodes_source_id", "source_id"},
      {"ix_classic_catalog_nodes_route_id", "route_id"}}},
    // Strava sign-ins between GET /auth/strava and the expiry of their OAuth state, so that
    // the callback, the consent and the client's polls may reach different processes and
    // an ended sign-in stays ended across restarts.
    {"strava_sign_ins",
     R"(CREATE TABLE strava_sign_ins (
	state_key VARCHAR(64) NOT NULL,
	request_user_id VARCHAR(36) NOT NULL,
	status VARCHAR(16) NOT NULL,
	requester_address VARCHAR(64),
	requested_at DATETIME NOT NULL,
	expires_at DATETIME NOT NULL,
	code_exchanges INTEGER DEFAULT '0' NOT NULL,
	confirmation_hash VARCHAR(64),
	confirming BOOLEAN DEFAULT '0' NOT NULL,
	wrong_confirmations INTEGER DEFAULT '0' NOT NULL,
	browser_address VARCHAR(64),
	target_user_id VARCHAR(36),
	athlete_id INTEGER,
	athlete_name VARCHAR(255),
	athlete_avatar_url VARCHAR(1024),
	athlete_weight_kg FLOAT,
	athlete_ftp INTEGER,
	access_token VARCHAR(2048),
	refresh_token VARCHAR(2048),
	token_expires_at DATETIME,
	session_claims JSON,
	session_user JSON,
	PRIMARY KEY (state_key)
))",
     {{"ix_strava_sign_ins_expires_at", "expires_at"}, {"ix_strava_sign_ins_request_user_id", "request_user_id"}}},
    // Which account each feedback file belongs to (the files live in the storage
    // directory): deletions and merges find an account's files here instead of reading
    // every file.
    {"feedback_files",
     R"(CREATE TABLE feedback_files (
	file_name VARCHAR(255) NOT NULL,
	user_id VARCHAR(36) NOT NULL,
	created_at DATETIME DEFAULT (CURRENT_TIMESTAMP) NOT NULL,
	PRIMARY KEY (file_name)
))",
     {{"ix_feedback_files_user_id", "user_id"}}},
};

// Reads table names from sqlite_master once. Callers work from this snapshot, so a table created
// after the call is not in the returned set.
std::set<std::string> table_names(Session& session) {
  std::set<std::string> names;
  // Filtering on type 'table' leaves out index, view and trigger entries, which share
  // sqlite_master with tables.
  for (const Row& row : session.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    names.insert(row.get<std::string>(0));
  }
  return names;
}

std::set<std::string> column_names(Session& session, std::string_view table) {
  std::set<std::string> names;
  for (const Row& row : session.query("SELECT name FROM pragma_table_info(?)", table)) {
    names.insert(row.get<std::string>(0));
  }
  return names;
}

// Creates only the tables whose names are absent. A table that already exists is left as it is,
// even if its layout is older, and its indexes are not checked here. Closing those gaps is left to
// ensure_schema_updates.
void create_missing_tables(Session& session) {
  const auto existing = table_names(session);
  for (const auto& table : kTables) {
    if (existing.contains(std::string(table.name))) continue;
    // Indexes are created only together with a new table, so an index added to kTables later never
    // reaches an older file unless ensure_schema_updates adds it, as it does for strava_sign_ins.
    session.execute(table.create_sql);
    for (const auto& index : table.indexes) {
      // Builds the statement from kTables entries only. For example, {"ix_rides_user_id",
      // "user_id"} on rides gives "CREATE INDEX ix_rides_user_id ON rides (user_id)". The columns
      // text can name several columns, as in "parent_id, position".
      session.execute("CREATE INDEX " + std::string(index.name) + " ON " + std::string(table.name) + " (" +
                      std::string(index.columns) + ")");
    }
  }
}

// Users of earlier versions kept their Strava athlete only in users.strava_id; sign-in now
// looks the athlete up through a provider row.
void link_legacy_strava_users(Session& session) {
  // Collects the users and athletes that already have a strava provider row. At most one new row
  // is then added per user and per athlete, which keeps to both UNIQUE constraints on
  // user_auth_providers: (user_id, provider) and (provider, provider_user_id).
  std::set<std::string> linked_users;
  std::set<std::string> linked_athletes;
  for (const Row& row :
       session.query("SELECT user_id, provider_user_id FROM user_auth_providers WHERE provider = 'strava'")) {
    // Both columns are read as optional, so a NULL value is skipped instead of being put into the
    // sets.
    if (auto user_id = row.get<std::optional<std::string>>(0)) linked_users.insert(std::move(*user_id));
    if (auto athlete = row.get<std::optional<std::string>>(1)) linked_athletes.insert(std::move(*athlete));
  }

  // Users are buffered into candidates first, so every insert runs after the users query has been
  // fully read.
  struct Candidate {
    std::string id;
    std::string athlete;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
  };
  std::vector<Candidate> candidates;
  for (const Row& row :
       session.query("SELECT id, strava_id, name, avatar_url FROM users WHERE strava_id IS NOT NULL")) {
    // The athlete id is kept as a string because it is compared against provider_user_id values,
    // which are stored as text in linked_athletes.
    candidates.push_back({row.get<std::string>(0), row.get<std::string>(1), row.get<std::optional<std::string>>(2),
                          row.get<std::optional<std::string>>(3)});
  }

  for (const auto& user : candidates) {
    // A user is skipped if either side is already linked. For example, user A with strava_id 42
    // and no provider row gets a row (new uuid, A, 'strava', 42, name, avatar_url). If some other
    // user already owns athlete 42 through a provider row, A is skipped, because inserting it
    // would violate the identity constraint.
    if (linked_users.contains(user.id) || linked_athletes.contains(user.athlete)) continue;
    // The provider column is a literal in the SQL. The id comes from crypto::uuid4, and the name
    // and avatar are copied across, with NULL kept as NULL.
    session.execute(
        "INSERT INTO user_auth_providers (id, user_id, provider, provider_user_id, display_name, avatar_url) "
        "VALUES (:id, :user_id, 'strava', :provider_user_id, :display_name, :avatar_url)",
        crypto::uuid4(), user.id, user.athlete, user.name, user.avatar_url);
    // Adding the pair to the sets right after inserting stops a later candidate in the same run
    // from reusing the user or the athlete. Because of these checks, running this again on each
    // startup inserts nothing new.
    linked_users.insert(user.id);
    linked_athletes.insert(user.athlete);
  }
}

}  // namespace

// Returns the namespace-level list itself. The reference stays valid for the life of the program.
const std::vector<TableSchema>& tables() { return kTables; }

// Names each table and column pair whose value is a file path. The function-local static is built
// once, on first call, and later calls return the same vector.
const std::vector<FilePathColumn>& file_path_columns() {
  static const std::vector<FilePathColumn> columns = {
      {"routes", "summary_file_path"},     {"routes", "detail_file_path"},     {"routes", "streams_file_path"},
      {"activities", "summary_file_path"}, {"activities", "detail_file_path"}, {"activities", "streams_file_path"},
      {"rides", "log_path"},
  };
  return columns;
}

void ensure_schema_updates(Session& session) {
  // Fails before any change if the caller has not opened a write transaction. Without one, each
  // ALTER and UPDATE below would commit on its own, and a failure partway through could leave the
  // file half upgraded.
  if (!session.in_write_transaction()) throw std::logic_error("schema updates need a write transaction");
  const auto existing = table_names(session);
  // When called from init_db, this snapshot is taken after create_missing_tables. On a new file
  // every table then already has its current columns, and the ALTERs below do nothing.
  const auto exists = [&](const char* table) { return existing.contains(table); };

  if (exists("users")) {
    const auto columns = column_names(session, "users");
    // ADD COLUMN places the new column at the end of the table. An upgraded file can therefore
    // list its columns in a different order from a newly created one.
    if (!columns.contains("nickname")) session.execute("ALTER TABLE users ADD COLUMN nickname VARCHAR(64)");
    if (!columns.contains("email")) session.execute("ALTER TABLE users ADD COLUMN email VARCHAR(254)");
    if (!columns.contains("token_version")) {
      // SQLite allows ADD COLUMN with NOT NULL only if a non-NULL default is given. The DEFAULT
      // fills every existing row: version 1, and 0 for the flag below.
      session.execute("ALTER TABLE users ADD COLUMN token_version INTEGER NOT NULL DEFAULT 1");
    }
    if (!columns.contains("device_identity_initialized")) {
      session.execute("ALTER TABLE users ADD COLUMN device_identity_initialized BOOLEAN NOT NULL DEFAULT 0");
    }
  }

  // Runs after the users columns are added and on every startup. The skip sets in
  // link_legacy_strava_users make repeated runs insert nothing.
  if (exists("users") && exists("user_auth_providers")) link_legacy_strava_users(session);

  // Only the rides and client_messages columns named here are added. Any other column missing from
  // an older table stays missing.
  if (exists("client_messages") && !column_names(session, "client_messages").contains("deleted_at")) {
    session.execute("ALTER TABLE client_messages ADD COLUMN deleted_at DATETIME");
  }

  if (exists("rides") && !column_names(session, "rides").contains("finalization_operation_id")) {
    session.execute("ALTER TABLE rides ADD COLUMN finalization_operation_id VARCHAR(64)");
  }

  if (exists("device_installations")) {
    const auto columns = column_names(session, "device_installations");
    // SQLite rejects ADD COLUMN with a CURRENT_TIMESTAMP default. So the column is added as
    // nullable DATETIME without a default, and the UPDATE below backfills it.
    if (!columns.contains("created_at")) {
      session.execute("ALTER TABLE device_installations ADD COLUMN created_at DATETIME");
    }
    if (!columns.contains("last_seen_at")) {
      session.execute("ALTER TABLE device_installations ADD COLUMN last_seen_at DATETIME");
    }
    // Inside one UPDATE, SQLite evaluates every expression against the row's old values. A row
    // with created_at set and last_seen_at NULL gets last_seen_at equal to that created_at. A row
    // with both NULL gets CURRENT_TIMESTAMP in both.
    session.execute(
        "UPDATE device_installations SET created_at = COALESCE(created_at, CURRENT_TIMESTAMP), "
        "last_seen_at = COALESCE(last_seen_at, created_at, CURRENT_TIMESTAMP) "
        "WHERE created_at IS NULL OR last_seen_at IS NULL");
    // Sets the flag for every user who owns at least one installation. The statement only ever
    // sets it to 1, so a user whose installations were later deleted keeps 1. It assumes users
    // exists whenever device_installations does.
    session.execute(
        "UPDATE users SET device_identity_initialized = 1 "
        "WHERE id IN (SELECT DISTINCT user_id FROM device_installations)");
  }

  // Expired sign-ins are pruned and a requester's pending one found through these indexes;
  // a table made without them gets them here.
  if (exists("strava_sign_ins")) {
    // IF NOT EXISTS makes these statements no-ops on tables from create_missing_tables, which
    // already made indexes with the same names. They only take effect on a table that was created
    // without them.
    session.execute("CREATE INDEX IF NOT EXISTS ix_strava_sign_ins_expires_at ON strava_sign_ins (expires_at)");
    session.execute(
        "CREATE INDEX IF NOT EXISTS ix_strava_sign_ins_request_user_id ON strava_sign_ins (request_user_id)");
  }
}

// Runs all schema work in a single write transaction on one session. commit is reached only if
// creating the tables and every update step succeed.
asio::awaitable<void> init_db(Database& database) {
  Session session = database.session();
  // begin_write is awaited before any statement, and ensure_schema_updates checks for exactly that
  // state.
  co_await session.begin_write();
  create_missing_tables(session);
  ensure_schema_updates(session);
  session.commit();
}

// Deletes rows from route_points, a table that kTables does not define, so only older files can
// have it. It returns 0 without touching the database when the list is empty or the table is
// absent. Otherwise it returns whatever execute reports for the DELETE.
std::int64_t delete_legacy_route_points(Session& session, std::vector<std::string> route_ids) {
  if (route_ids.empty()) return 0;
  // Checking sqlite_master first means a file without route_points never gets a DELETE against a
  // missing table.
  if (!session.scalar<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'route_points'")) {
    return 0;
  }
  // route_ids is taken by value, so sorting it and moving its strings out do not affect the
  // caller's vector. Sorting fixes the order in which the ids are bound.
  std::sort(route_ids.begin(), route_ids.end());
  std::string sql = "DELETE FROM route_points WHERE route_id IN (";
  std::vector<Value> params;
  params.reserve(route_ids.size());
  for (auto& id : route_ids) {
    // Adds one placeholder per id, with a comma before every one but the first. For example, ids
    // {"b", "a"} give "DELETE FROM route_points WHERE route_id IN (?, ?)" with "a" then "b" bound.
    sql += params.empty() ? "?" : ", ?";
    params.emplace_back(std::move(id));
  }
  sql += ")";
  return session.execute(sql, params);
}

}  // namespace korvane::db
