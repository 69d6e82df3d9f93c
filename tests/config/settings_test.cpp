#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    dir = std::filesystem::temp_directory_path() /
          ("korvane-settings-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
  }
  ~SettingsTest() override { std::filesystem::remove_all(dir); }
  void dotenv(const std::string& content) { std::ofstream(dir / ".env") << content; }
  Settings load(const std::map<std::string, std::string>& env = {}) { return Settings::load(env, dir); }
  std::filesystem::path dir;
};

TEST_F(SettingsTest, DefaultsWithoutEnvironmentOrDotenv) {
  const auto s = load();
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 45392);
  EXPECT_EQ(s.storage_dir, "./cloud_data");
  EXPECT_FALSE(s.strava_configured());
  EXPECT_EQ(s.strava_storage_dir(), "cloud_data/strava");
  EXPECT_EQ(s.classic_static_dir(), "cloud_data/classic");
  EXPECT_EQ(s.rides_storage_dir(), "cloud_data/rides");
  EXPECT_EQ(s.jwt_algorithm, "HS256");
  EXPECT_EQ(s.reconnect_grace_s, 60.0);
  EXPECT_EQ(s.overlay_max_bytes, 65536);
  EXPECT_EQ(s.classic_catalog_file(), dir / "cloud" / "curated_routes" / "classic.yaml");
  EXPECT_FALSE(s.guest_fallback_strava_id.has_value());
}

TEST_F(SettingsTest, AliasesArePlainNamesAndThePrefixedFormIsNotRead) {
  auto s = load({{"JWT_SECRET", "from-alias"}, {"STRAVA_CLIENT_ID", "1"}, {"STRAVA_CLIENT_SECRET", "x"},
                 {"GUEST_FALLBACK_STRAVA_ID", "123456789012"}});
  EXPECT_EQ(s.jwt_secret, "from-alias");
  EXPECT_TRUE(s.strava_configured());
  EXPECT_EQ(s.guest_fallback_strava_id, 123456789012);
  s = load({{"KORVANE_CLOUD_JWT_SECRET", "ignored"}});
  EXPECT_EQ(s.jwt_secret, "local-key-replace-it");
}

TEST_F(SettingsTest, EnvironmentWinsOverDotenvAndNamesIgnoreCase) {
  dotenv("# comment\n\nKORVANE_CLOUD_PORT=5000\nexport KORVANE_CLOUD_HOST=\"0.0.0.0\"\n"
         "korvane_cloud_storage_dir='/data/x'\nKORVANE_CLOUD_APP_NAME=Name # inline comment\nUNRELATED=1\n");
  const auto s = load({{"korvane_cloud_port", "6000"}});
  EXPECT_EQ(s.port, 6000);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.storage_dir, "/data/x");
  EXPECT_EQ(s.app_name, "Name");
  EXPECT_EQ(s.strava_storage_dir(), "/data/x/strava");
}

TEST_F(SettingsTest, UnparsableNumbersStopNamingTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"KORVANE_CLOUD_PORT", "port"},
      {"KORVANE_CLOUD_NEARBY_RADIUS_KM", "nearby_radius_km"},
      {"KORVANE_CLOUD_OVERLAY_MAX_BYTES", "overlay_max_bytes"},
      {"GUEST_FALLBACK_STRAVA_ID", "guest_fallback_strava_id"},
  };
  for (const auto& [variable, key] : cases) {
    try {
      load({{variable, "12abc"}});
      ADD_FAILURE() << variable << " accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(load({{"KORVANE_CLOUD_RECONNECT_GRACE_S", " 0.5 "}}).reconnect_grace_s, 0.5);
}

TEST_F(SettingsTest, EmptyCatalogPathMeansTheDefaultFile) {
  EXPECT_EQ(load({{"KORVANE_CLOUD_CLASSIC_CATALOG_PATH", ""}}).classic_catalog_file(),
            dir / "cloud" / "curated_routes" / "classic.yaml");
  EXPECT_EQ(load({{"KORVANE_CLOUD_CLASSIC_CATALOG_PATH", "/x/y.yaml"}}).classic_catalog_file(), "/x/y.yaml");
}

TEST_F(SettingsTest, OverlayPublisherIdsAreACommaSeparatedList) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(load().overlay_publisher_ids, Ids{});
  const struct {
    std::string value;
    Ids ids;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"user-1", {"user-1"}},
      {" user-1 ,user-2,, user-3 ", {"user-1", "user-2", "user-3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load({{"KORVANE_CLOUD_OVERLAY_PUBLISHER_IDS", c.value}}).overlay_publisher_ids, c.ids) << c.value;
  }
  dotenv("KORVANE_CLOUD_OVERLAY_PUBLISHER_IDS=\"a, b\"\n");
  EXPECT_EQ(load().overlay_publisher_ids, (Ids{"a", "b"}));
  EXPECT_EQ(load({{"korvane_cloud_overlay_publisher_ids", ""}}).overlay_publisher_ids, Ids{});  // the environment wins
}

TEST_F(SettingsTest, OverlayPublishersAreNobodyAnyoneOrAList) {
  EXPECT_FALSE(load().overlays_open_to_all()) << "empty: nobody";
  EXPECT_TRUE(load({{"KORVANE_CLOUD_OVERLAY_PUBLISHER_IDS", " * "}}).overlays_open_to_all());
  EXPECT_FALSE(load({{"KORVANE_CLOUD_OVERLAY_PUBLISHER_IDS", "user-1"}}).overlays_open_to_all());
  for (const char* mixed : {"*, user-1", "user-1,*", "*,*"}) {
    try {
      load({{"KORVANE_CLOUD_OVERLAY_PUBLISHER_IDS", mixed}});
      ADD_FAILURE() << mixed << " accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid setting overlay_publisher_ids (KORVANE_CLOUD_OVERLAY_PUBLISHER_IDS): \"*\" (any signed-in "
                "caller) cannot be combined with user ids");
    }
  }
}

TEST_F(SettingsTest, TrustedProxiesAreAddressesOrNetworksCheckedAtLoad) {
  using Items = std::vector<std::string>;
  EXPECT_EQ(load().trusted_proxies, Items{});
  EXPECT_EQ(load({{"KORVANE_CLOUD_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8,::1"}}).trusted_proxies,
            (Items{"127.0.0.1", "10.0.0.0/8", "::1"}));
  for (const char* bad : {"proxy.example", "10.0.0.0/33", "10.0.0.0/", "::1/129", "1.2.3"}) {
    try {
      load({{"KORVANE_CLOUD_TRUSTED_PROXIES", bad}});
      ADD_FAILURE() << bad << " accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("trusted_proxies"), std::string::npos) << e.what();
    }
  }
}

TEST_F(SettingsTest, MetricsTokenIsReadWhenGiven) {
  EXPECT_EQ(load().metrics_token, std::nullopt);
  EXPECT_EQ(load({{"KORVANE_CLOUD_METRICS_TOKEN", "t0ken-for-prometheus"}}).metrics_token, "t0ken-for-prometheus");
  EXPECT_EQ(load({{"korvane_cloud_metrics_token", "lower"}}).metrics_token, "lower");
}

TEST(SettingsPaths, DerivedDirectoriesDropSingleDotComponents) {
  Settings settings;
  EXPECT_EQ(settings.strava_storage_dir(), "cloud_data/strava");
  EXPECT_EQ(settings.rides_storage_dir(), "cloud_data/rides");
  settings.storage_dir = "/abs/./data";
  settings.classic_static_subdir = "./x";
  EXPECT_EQ(settings.classic_static_dir(), "/abs/data/x");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST_F(SettingsTest, TheBoundsOnCallersAndTheirChecks) {
  auto s = load();
  EXPECT_EQ(s.snapshot_rate_per_s, 10.0);
  EXPECT_EQ(s.snapshot_burst, 30);
  EXPECT_EQ(s.ride_log_max_samples, 2000000);
  EXPECT_EQ(s.ride_log_max_bytes, 1073741824);
  EXPECT_EQ(s.device_rate_per_minute, 30);
  EXPECT_EQ(s.import_rate_per_hour, 120);
  EXPECT_EQ(s.feedback_rate_per_hour, 20);
  s = load({{"KORVANE_CLOUD_SNAPSHOT_RATE_PER_S", "2.5"}, {"KORVANE_CLOUD_DEVICE_RATE_PER_MINUTE", "0"},
            {"KORVANE_CLOUD_RIDE_LOG_MAX_BYTES", "4096"}});
  EXPECT_EQ(s.snapshot_rate_per_s, 2.5);
  EXPECT_EQ(s.device_rate_per_minute, 0);
  EXPECT_EQ(s.ride_log_max_bytes, 4096);
  for (const char* name : {"KORVANE_CLOUD_SNAPSHOT_RATE_PER_S", "KORVANE_CLOUD_SNAPSHOT_BURST",
                           "KORVANE_CLOUD_RIDE_LOG_MAX_SAMPLES", "KORVANE_CLOUD_IMPORT_RATE_PER_HOUR",
                           "KORVANE_CLOUD_FEEDBACK_RATE_PER_HOUR"}) {
    try {
      load({{name, "-1"}});
      ADD_FAILURE() << name << " took a negative value";
    } catch (const SettingsError& error) {
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(load({{"KORVANE_CLOUD_SNAPSHOT_RATE_PER_S", "inf"}}), SettingsError);
}

}  // namespace
}  // namespace korvane
