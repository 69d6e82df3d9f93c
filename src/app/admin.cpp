/*
 * Runs the command-line administration tool. run picks a command by the first argument, and
 * run_command parses the remaining arguments into that command's struct before running it. A
 * UsageError from parsing prints the message and the usage text and exits 2. Any std::exception
 * from a command exits 1, and a missing or unknown command exits 2. Commands that open the
 * database build their own io_context and spawn one coroutine that initialises the schema and does
 * the work. They run the context to completion and rethrow any captured failure on this thread.
 * Successful commands print a spaced ASCII JSON summary on standard output, and progress goes to
 * standard error.
 */
#include "app/admin.hpp"

#include "api/services.hpp"
#include "app/logging_setup.hpp"
#include "config/settings.hpp"
#include "auth/device_identity.hpp"
#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "backup/user_export.hpp"
#include "db/schema.hpp"
#include "live/stale_rides.hpp"
#include "routes/classic_import.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::admin {
namespace {

namespace asio = boost::asio;

constexpr const char* kUsage =
    "usage: cloud_server_admin import-classic [--catalog PATH] [--force] [--refresh] [--timeout SECONDS]\n"
    "       cloud_server_admin end-stale-rides --older-than DAYS\n"
    "       cloud_server_admin revoke-installations USER_ID\n"
    "       cloud_server_admin backup DIR\n"
    "       cloud_server_admin restore DIR\n"
    "       cloud_server_admin export-user USER_ID DIR";

// The shortest age end-stale-rides takes: far above the idle timeout, so that no ride that
// is live on a running server can look stale.
constexpr double kMinStaleDays = 1.0;

struct ImportArguments {
  std::optional<std::string> catalog;
  bool force = false;
  bool refresh = false;
  // The wait per download when --timeout is not given; passed to https_gpx_downloader.
  double timeout_s = 30.0;
};

struct StaleArguments {
  double older_than_days = 0.0;
};

// Thrown only while parsing arguments, so run_command can tell a usage mistake (exit 2 with the
// usage text) from a failed command (exit 1).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Accepts only a whole string that from_chars reads as a finite number above zero. "2.5" gives
// 2.5, while "2.5x", "", "0", "-1", "inf" and "nan" all give nullopt.
std::optional<double> parse_positive_number(std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0.0) {
    return std::nullopt;
  }
  return value;
}

ImportArguments parse_import_arguments(const std::vector<std::string_view>& args) {
  ImportArguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    // Takes the next argument as this flag's value and advances i past it, so the loop never reads
    // that value as a flag. A flag in last position is a usage error.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw UsageError(std::string(arg) + " needs a value");
      return args[++i];
    };
    // Flags may come in any order; a repeated --catalog or --timeout keeps its last value.
    if (arg == "--force") {
      parsed.force = true;
    } else if (arg == "--refresh") {
      parsed.refresh = true;
    } else if (arg == "--catalog") {
      parsed.catalog = std::string(value());
    } else if (arg == "--timeout") {
      const auto text = value();
      const auto seconds = parse_positive_number(text);
      if (!seconds) throw UsageError("--timeout needs a positive number of seconds, not \"" + std::string(text) + "\"");
      parsed.timeout_s = *seconds;
    } else {
      throw UsageError("unknown argument: " + std::string(arg));
    }
  }
  return parsed;
}

StaleArguments parse_stale_arguments(const std::vector<std::string_view>& args) {
  std::optional<double> days;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    // Only --older-than is known. Given twice, the last value counts, and each is checked against
    // the one-day floor: "0.5" is refused, "1" and "7.5" pass.
    if (arg != "--older-than") throw UsageError("unknown argument: " + std::string(arg));
    if (i + 1 >= args.size()) throw UsageError("--older-than needs a value");
    const auto text = args[++i];
    days = parse_positive_number(text);
    if (!days || *days < kMinStaleDays) {
      throw UsageError("--older-than needs a number of days, at least 1, not \"" + std::string(text) + "\"");
    }
  }
  // Running with no arguments is also a usage error, so the cutoff never comes from the struct's
  // 0.
  if (!days) throw UsageError("end-stale-rides needs --older-than DAYS");
  return StaleArguments{*days};
}

// Progress on standard error: one bar rewritten in place on a terminal, else one line per
// item (logs and pipes keep every line).
class Progress {
 public:
  // isatty decides once, at construction, whether a bar is drawn or plain lines are written.
  Progress() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    // Ends the bar's line so that output after the run starts on a fresh line.
    if (terminal_ && drawn_) std::cerr << '\n';
  }

  void step(std::size_t index, std::size_t total, std::string_view outcome, std::string_view title) {
    if (!terminal_) {
      std::cerr << "[" << index << "/" << total << "] " << outcome << ": " << title << std::endl;
      return;
    }
    constexpr std::size_t kWidth = 30;
    // The fill scales the index to 30 columns: item 5 of 20 fills 7 (150/20, rounded down). A
    // total of 0 draws a full bar instead of dividing by zero.
    const std::size_t filled = total == 0 ? kWidth : index * kWidth / total;
    // \r returns to the line start and ESC [2K clears it, so a shorter title leaves none of the
    // previous one behind.
    std::cerr << "\r\x1b[2K[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << index << "/"
              << total << " " << outcome << ": " << title << std::flush;
    drawn_ = true;
  }

 private:
  bool terminal_;
  bool drawn_ = false;
};

// Progress of a run in steps on standard error: on a terminal a bar for the step under way
// (redrawn at most ten times a second), and one line for each step once it is over; else
// only those lines.
class StepProgress {
 public:
  StepProgress() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~StepProgress() {
    // Only drawn_ is checked, because drawn_ is set only on a terminal.
    if (drawn_) std::cerr << '\n';
  }

  void operator()(const backup::Progress& progress) {
    // A finished step is printed on every output. On a terminal the partial bar is cleared first
    // and drawn_ is reset, so the destructor adds no extra newline.
    if (progress.finished) {
      if (drawn_) std::cerr << "\r\x1b[2K";
      drawn_ = false;
      std::cerr << "[" << progress.step << "/" << progress.steps << "] " << progress.name << ": " << progress.detail
                << std::endl;
      return;
    }
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most once per 100 ms. The first draw after a finished step is never skipped,
    // since drawn_ is false then.
    if (drawn_ && now - last_drawn_ < std::chrono::milliseconds(100)) return;
    last_drawn_ = now;
    constexpr std::uint64_t kWidth = 30;
    // The fill is clamped to 30 and stays empty while the total is unknown (0): 250 done of 1000
    // fills 7 columns (7500/1000, rounded down).
    const std::uint64_t filled =
        progress.total == 0 ? 0 : std::min(kWidth, progress.done * kWidth / progress.total);
    std::cerr << "\r\x1b[2K[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
              << progress.step << "/" << progress.steps << " " << progress.name << ": " << progress.done;
    // The total is shown only when it is known.
    if (progress.total > 0) std::cerr << "/" << progress.total;
    std::cerr << std::flush;
    drawn_ = true;
  }

 private:
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_drawn_{};
};

// Any outcome other than these three prints as failed, so the progress lines use a fixed set of
// words.
std::string_view import_outcome_word(const std::string& outcome) {
  if (outcome == "imported" || outcome == "updated" || outcome == "skipped") return outcome;
  return "failed";
}

int import_classic(const ImportArguments& arguments) {
  const Settings& settings = get_settings();
  configure_logging("cloud-admin");
  asio::io_context io;
  db::Database database(settings.database_url);
  FileStore file_store(settings.strava_storage_dir());
  StravaService strava(strava_settings(settings), file_store);
  RideableRouteService routes(strava, file_store);

  ClassicImportOptions options;
  // --catalog overrides the catalog file from the settings; the static directory always comes from
  // the settings.
  options.catalog_path = arguments.catalog ? std::filesystem::path(*arguments.catalog) : settings.classic_catalog_file();
  options.static_dir = settings.classic_static_dir();
  options.force = arguments.force;
  options.refresh = arguments.refresh;
  options.download = https_gpx_downloader(arguments.timeout_s);
  Progress progress;
  options.progress = [&progress](std::size_t index, std::size_t total, const ClassicRide& ride,
                                 const std::string& outcome) {
    // A ride with an empty title is shown by its source id.
    progress.step(index, total, import_outcome_word(outcome), ride.title.empty() ? ride.source_id : ride.title);
  };

  std::optional<ClassicImportSummary> summary;
  std::exception_ptr failure;
  // The coroutine captures locals by reference. io.run() below returns only after it has ended, so
  // they outlive it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await db::init_db(database);
        summary = co_await import_classic_catalog(database, routes, std::move(options));
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  // A failure in init_db or the import leaves summary empty and is rethrown here, and run_command
  // reports it with exit 1. Past this line, summary is set.
  if (failure) std::rethrow_exception(failure);
  std::cout << json_text::dump(summary->as_dict(), json_text::Options{.spaced = true, .ascii = true}) << std::endl;
  return 0;
}

int end_stale_rides(const StaleArguments& arguments) {
  const Settings& settings = get_settings();
  configure_logging("cloud-admin");
  asio::io_context io;
  db::Database database(settings.database_url);
  RideStore ride_store(settings.storage_dir, settings.rides_storage_subdir);
  // Days become a cutoff: --older-than 2 is 172800 seconds, so the cutoff is two days before now.
  const auto age = std::chrono::duration<double>(arguments.older_than_days * 24.0 * 3600.0);
  const UtcTime cutoff = iso_time::now() - std::chrono::duration_cast<Microseconds>(age);

  Progress progress;
  const auto on_ride = [&progress](std::size_t index, std::size_t total, const live::StaleRide& ride,
                                   std::string_view outcome) {
    // Each ride is shown as its id with its owner and last activity time.
    progress.step(index, total, outcome,
                  ride.ride_id + " (user " + ride.user_id + ", last active " +
                      iso_time::format(ride.last_activity, true) + ")");
  };
  std::optional<live::StaleRidesReport> report;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await db::init_db(database);
        report = co_await live::end_stale_rides(database, ride_store, cutoff, on_ride);
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  std::cout << json_text::dump(report->as_dict(), json_text::Options{.spaced = true, .ascii = true}) << std::endl;
  return 0;
}

struct RevokeArguments {
  std::string user_id;
};

RevokeArguments parse_revoke_arguments(const std::vector<std::string_view>& args) {
  // Accepts one non-empty id that does not start with '-', so a mistyped flag is not taken for an
  // id.
  if (args.size() != 1 || args.front().empty() || args.front().starts_with("-")) {
    throw UsageError("revoke-installations needs exactly one USER_ID");
  }
  return RevokeArguments{std::string(args.front())};
}

// An account someone was signed into by mistake (a rider talked into confirming another
// person's Strava sign-in): its installations go and its token version rises, so every
// installation and session of it ends. Exit 1 when the account does not exist.
int revoke_account_installations(const RevokeArguments& arguments) {
  const std::string& user_id = arguments.user_id;
  const Settings& settings = get_settings();
  configure_logging("cloud-admin");
  asio::io_context io;
  db::Database database(settings.database_url);

  std::optional<RevokedInstallations> revoked;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await db::init_db(database);
        auto session = database.session();
        // The revoke runs in one write transaction. An exception before commit sets failure, and
        // it is rethrown after io.run().
        co_await session.begin_write();
        revoked = revoke_installations(session, user_id);
        session.commit();
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // An empty result means the account does not exist. This is the only path that exits 1 without
  // an exception.
  if (!revoked) {
    std::cerr << "cloud_server_admin: no account " << user_id << std::endl;
    return 1;
  }
  Json summary = Json::object();
  summary["user_id"] = user_id;
  summary["installations_removed"] = revoked->installations_removed;
  summary["token_version"] = revoked->token_version;
  std::cout << json_text::dump(summary, json_text::Options{.spaced = true, .ascii = true}) << std::endl;
  return 0;
}

// Shared by backup, restore and export, so all three use the same storage root and subdirectories
// from the settings.
backup::StorageLayout storage_layout(const Settings& settings) {
  backup::StorageLayout layout;
  layout.storage_dir = settings.storage_dir;
  layout.rides_subdir = settings.rides_storage_subdir;
  layout.strava_subdir = settings.strava_storage_subdir;
  layout.classic_static_subdir = settings.classic_static_subdir;
  return layout;
}

void print_summary(const Json& summary) {
  std::cout << json_text::dump(summary, json_text::Options{.spaced = true, .ascii = true}) << std::endl;
}

// Shared check for backup and restore: exactly one argument, non-empty and not starting with '-'.
std::string one_folder(const std::vector<std::string_view>& args, std::string_view command) {
  if (args.size() != 1 || args.front().empty() || args.front().starts_with("-")) {
    throw UsageError(std::string(command) + " needs exactly one DIR");
  }
  return std::string(args.front());
}

struct BackupArguments {
  std::string dir;
};

BackupArguments parse_backup_arguments(const std::vector<std::string_view>& args) {
  return BackupArguments{one_folder(args, "backup")};
}

// A copy of the database and the storage directory, made beside the running server.
int backup_state(const BackupArguments& arguments) {
  const Settings& settings = get_settings();
  configure_logging("cloud-admin");
  backup::BackupOptions options;
  // The file path is taken from the database URL and made absolute against the current directory.
  options.database_file = std::filesystem::absolute(db::database_path(settings.database_url));
  options.storage = storage_layout(settings);
  options.target = arguments.dir;
  StepProgress progress;
  // std::ref passes this StepProgress itself rather than a copy. Its drawn_ and throttle state
  // persist across callbacks, and its destructor closes any open bar line.
  const auto report = backup::make_backup(options, std::ref(progress));
  Json summary = Json::object();
  summary["backup"] = report.target.string();
  summary["database_bytes"] = report.database_bytes;
  summary["files"] = report.files;
  summary["bytes"] = report.bytes;
  summary["ride_logs"] = report.ride_logs;
  summary["missing"] = report.missing;
  print_summary(summary);
  return 0;
}

struct RestoreArguments {
  std::string dir;
};

RestoreArguments parse_restore_arguments(const std::vector<std::string_view>& args) {
  return RestoreArguments{one_folder(args, "restore")};
}

// A backup put in place for a server without data (stopped, or not yet started).
int restore_state(const RestoreArguments& arguments) {
  const Settings& settings = get_settings();
  configure_logging("cloud-admin");
  backup::RestoreOptions options;
  options.source = arguments.dir;
  options.database_file = std::filesystem::absolute(db::database_path(settings.database_url));
  options.storage = storage_layout(settings);
  StepProgress progress;
  const auto report = backup::restore_backup(options, std::ref(progress));
  Json summary = Json::object();
  // The source is reported as an absolute, lexically normalised path: "./b/../bk" run from /srv
  // becomes "/srv/bk".
  summary["restored"] = std::filesystem::absolute(arguments.dir).lexically_normal().string();
  summary["database"] = report.database.string();
  summary["storage_dir"] = options.storage.root().string();
  summary["files"] = report.files;
  summary["bytes"] = report.bytes;
  summary["missing"] = report.missing;
  summary["paths_moved"] = report.paths_moved;
  print_summary(summary);
  return 0;
}

struct ExportArguments {
  std::string user_id;
  std::string dir;
};

ExportArguments parse_export_arguments(const std::vector<std::string_view>& args) {
  // Both values must be present and neither may start with '-'; any other count is a usage error.
  if (args.size() != 2 || args[0].empty() || args[0].starts_with("-") || args[1].empty() || args[1].starts_with("-")) {
    throw UsageError("export-user needs exactly one USER_ID and one DIR");
  }
  return ExportArguments{std::string(args[0]), std::string(args[1])};
}

// Everything held about one user, for a person who asks for their data.
int export_user_data(const ExportArguments& arguments) {
  const Settings& settings = get_settings();
  configure_logging("cloud-admin");
  asio::io_context io;
  db::Database database(settings.database_url);
  backup::ExportOptions options;
  options.user_id = arguments.user_id;
  options.storage = storage_layout(settings);
  options.target = arguments.dir;
  StepProgress progress;

  std::optional<backup::ExportReport> report;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await db::init_db(database);
        auto session = database.session();
        // The export reads through a session with no begin_write or commit.
        report = backup::export_user(session, options, std::ref(progress));
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  Json summary = Json::object();
  summary["user_id"] = arguments.user_id;
  summary["export"] = report->target.string();
  summary["rides"] = report->rides;
  summary["routes"] = report->routes;
  summary["activities"] = report->activities;
  summary["files"] = report->files;
  summary["bytes"] = report->bytes;
  summary["missing"] = report->missing;
  print_summary(summary);
  return 0;
}

template <class Arguments>
int run_command(const std::vector<std::string_view>& args, Arguments (*parse)(const std::vector<std::string_view>&),
                int (*command)(const Arguments&)) {
  // Arguments must be default-constructible, since it is assigned inside the try. The parser
  // receives the arguments without the command word.
  Arguments arguments;
  try {
    arguments = parse({args.begin() + 1, args.end()});
  } catch (const UsageError& error) {
    std::cerr << "cloud_server_admin: " << error.what() << "\n" << kUsage << std::endl;
    return 2;
  }
  try {
    return command(arguments);
  } catch (const std::exception& error) {
    std::cerr << "cloud_server_admin: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace

int run(int argc, char** argv) {
  // argv[0] is dropped, so args.front() is the command word; run_command strips it before parsing.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "import-classic") {
    return run_command(args, parse_import_arguments, import_classic);
  }
  if (!args.empty() && args.front() == "end-stale-rides") {
    return run_command(args, parse_stale_arguments, end_stale_rides);
  }
  if (!args.empty() && args.front() == "revoke-installations") {
    return run_command(args, parse_revoke_arguments, revoke_account_installations);
  }
  if (!args.empty() && args.front() == "backup") return run_command(args, parse_backup_arguments, backup_state);
  if (!args.empty() && args.front() == "restore") return run_command(args, parse_restore_arguments, restore_state);
  if (!args.empty() && args.front() == "export-user") {
    return run_command(args, parse_export_arguments, export_user_data);
  }
  // A missing or unknown command prints the usage and exits 2, the same code as a usage error.
  std::cerr << kUsage << std::endl;
  return 2;
}

}  // namespace korvane::admin
