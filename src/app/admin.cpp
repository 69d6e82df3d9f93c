#include "app/admin.hpp"

#include "app/app_state.hpp"
#include "app/logging_setup.hpp"
#include "app/settings.hpp"
#include "auth/device_identity.hpp"
#include "db/schema.hpp"
#include "routes/classic_import.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <charconv>
#include <cmath>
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
    "       cloud_server_admin revoke-installations USER_ID";

struct ImportArguments {
  std::optional<std::string> catalog;
  bool force = false;
  bool refresh = false;
  double timeout_s = 30.0;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<double> parse_seconds(std::string_view text) {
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
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw UsageError(std::string(arg) + " needs a value");
      return args[++i];
    };
    if (arg == "--force") {
      parsed.force = true;
    } else if (arg == "--refresh") {
      parsed.refresh = true;
    } else if (arg == "--catalog") {
      parsed.catalog = std::string(value());
    } else if (arg == "--timeout") {
      const auto text = value();
      const auto seconds = parse_seconds(text);
      if (!seconds) throw UsageError("--timeout needs a positive number of seconds, not \"" + std::string(text) + "\"");
      parsed.timeout_s = *seconds;
    } else {
      throw UsageError("unknown argument: " + std::string(arg));
    }
  }
  return parsed;
}

// Progress on standard error: one bar rewritten in place on a terminal, else one line per
// ride (logs and pipes keep every line).
class Progress {
 public:
  Progress() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    if (terminal_ && drawn_) std::cerr << '\n';
  }

  void ride(std::size_t index, std::size_t total, const ClassicRide& ride, const std::string& outcome) {
    const std::string title = ride.title.empty() ? ride.source_id : ride.title;
    if (!terminal_) {
      std::cerr << "[" << index << "/" << total << "] " << outcome_word(outcome) << ": " << title << std::endl;
      return;
    }
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total == 0 ? kWidth : index * kWidth / total;
    std::cerr << "\r\x1b[2K[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << index << "/"
              << total << " " << outcome_word(outcome) << ": " << title << std::flush;
    drawn_ = true;
  }

 private:
  static std::string outcome_word(const std::string& outcome) {
    if (outcome == "imported" || outcome == "updated" || outcome == "skipped") return outcome;
    return "failed";
  }

  bool terminal_;
  bool drawn_ = false;
};

int import_classic(const ImportArguments& arguments) {
  const Settings& settings = get_settings();
  configure_logging("cloud-admin");
  asio::io_context io;
  AppState state(settings, io.get_executor());
  state.database = std::make_unique<db::Database>(settings.database_url);

  ClassicImportOptions options;
  options.catalog_path = arguments.catalog ? std::filesystem::path(*arguments.catalog) : settings.classic_catalog_file();
  options.static_dir = settings.classic_static_dir();
  options.force = arguments.force;
  options.refresh = arguments.refresh;
  options.download = https_gpx_downloader(arguments.timeout_s);
  Progress progress;
  options.progress = [&progress](std::size_t index, std::size_t total, const ClassicRide& ride,
                                 const std::string& outcome) { progress.ride(index, total, ride, outcome); };

  std::optional<ClassicImportSummary> summary;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await db::init_db(*state.database);
        summary = co_await import_classic_catalog(*state.database, state.routes, std::move(options));
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  std::cout << json_text::dump(summary->as_dict(), json_text::Options{.spaced = true, .ascii = true}) << std::endl;
  return 0;
}

// An account someone was signed into by mistake (a rider talked into confirming another
// person's Strava sign-in): its installations go and its token version rises, so every
// installation and session of it ends. Exit 1 when the account does not exist.
int revoke_account_installations(const std::string& user_id) {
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
        co_await session.begin_write();
        revoked = revoke_installations(session, user_id);
        session.commit();
      },
      [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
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

int run_revoke_installations(const std::vector<std::string_view>& args) {
  if (args.size() != 1 || args.front().empty() || args.front().starts_with("-")) {
    std::cerr << "cloud_server_admin: revoke-installations needs exactly one USER_ID\n" << kUsage << std::endl;
    return 2;
  }
  try {
    return revoke_account_installations(std::string(args.front()));
  } catch (const std::exception& error) {
    std::cerr << "cloud_server_admin: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "revoke-installations") {
    return run_revoke_installations({args.begin() + 1, args.end()});
  }
  if (args.empty() || args.front() != "import-classic") {
    std::cerr << kUsage << std::endl;
    return 2;
  }
  ImportArguments arguments;
  try {
    arguments = parse_import_arguments({args.begin() + 1, args.end()});
  } catch (const UsageError& error) {
    std::cerr << "cloud_server_admin: " << error.what() << "\n" << kUsage << std::endl;
    return 2;
  }
  try {
    return import_classic(arguments);
  } catch (const std::exception& error) {
    std::cerr << "cloud_server_admin: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace korvane::admin
