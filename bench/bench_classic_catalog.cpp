// The published classic catalogue at scale: 10 000 rides in 100 categories of 100 (each
// ride with its shared route row). Publishing replaces the whole table in one transaction;
// a search scans the page's sub-tree with LIKE and answers the first page of matches.
#include "bench_support.hpp"
#include "db/schema.hpp"
#include "routes/classic_browse.hpp"
#include "routes/classic_import.hpp"
#include "routes/classic_search_index.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kCategories = 100;
constexpr int kRidesPerCategory = 100;

const char* const kWords[] = {"alpine", "coastal", "forest", "river", "summit", "valley", "harbour", "canyon"};

ClassicCategory large_catalogue() {
  ClassicCategory root;
  root.id = "root";
  root.title = "Classic Rides";
  for (int c = 0; c < kCategories; ++c) {
    ClassicCategory category;
    category.id = "root/" + std::to_string(c);
    category.title = "Region " + std::to_string(c);
    for (int r = 0; r < kRidesPerCategory; ++r) {
      const int n = c * kRidesPerCategory + r;
      ClassicRide ride;
      ride.id = category.id + "/" + std::to_string(r);
      ride.source_id = "ride-" + std::to_string(n);
      ride.title = std::string(kWords[n % 8]) + " " + kWords[(n / 8) % 8] + " loop " + std::to_string(n);
      ride.catalog_path = "Classic Rides / " + category.title + " / " + ride.title;
      ride.tags = {kWords[(n + 3) % 8], "classic"};
      ride.description = "A ride along the " + std::string(kWords[(n + 5) % 8]) + " roads.";
      ride.gpx_file = "gpx/" + ride.source_id + ".gpx";
      category.items.push_back(ClassicCatalogNode{std::move(ride)});
    }
    root.items.push_back(ClassicCatalogNode{std::move(category)});
  }
  return root;
}

// A database with the route rows of every ride and the catalogue published once.
struct PublishedCatalogue {
  fs::path file = fs::temp_directory_path() / ("kv_bench_classic_" + std::to_string(::getpid()) + ".db");
  std::unique_ptr<db::Database> database;
  ClassicCategory catalogue = large_catalogue();

  PublishedCatalogue() {
    remove_files();
    database = std::make_unique<db::Database>("sqlite:///" + file.string());
    bench::run_async([this]() -> asio::awaitable<void> {
      co_await db::init_db(*database);
      auto session = database->session();
      co_await session.begin_write();
      for (int n = 0; n < kCategories * kRidesPerCategory; ++n) {
        session.execute(
            "INSERT INTO routes (id, name, source, source_id, total_distance_m, total_elevation_m, start_date) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            "route-" + std::to_string(n), "Ride " + std::to_string(n), std::string(CLASSIC_ROUTE_SOURCE),
            "ride-" + std::to_string(n), 1000.0 + (n * 7919) % 90000, static_cast<double>((n * 104729) % 2500),
            "2024-01-01 00:00:00");
      }
      session.commit();
      co_await publish_classic_catalog(session, catalogue);
    });
  }
  ~PublishedCatalogue() {
    database.reset();
    remove_files();
  }
  void remove_files() {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ignored);
  }
};

PublishedCatalogue& published() {
  static PublishedCatalogue instance;
  return instance;
}

void BM_PublishTenThousandRides(benchmark::State& state) {
  auto& fixture = published();
  for (auto _ : state) {
    const auto counts = bench::run_async([&]() -> asio::awaitable<std::pair<std::int64_t, std::int64_t>> {
      auto session = fixture.database->session();
      co_return co_await publish_classic_catalog(session, fixture.catalogue);
    });
    if (counts.second != kCategories * kRidesPerCategory) state.SkipWithError("not every ride was published");
  }
}
BENCHMARK(BM_PublishTenThousandRides)->Unit(benchmark::kMillisecond)->Iterations(5);

// The queries and sorts the search benchmarks time; their two arguments index these.
const char* const kSearchQueries[] = {"alpine", "summit valley", "loop 9", "zzz-no-match"};
const char* const kSearchSorts[] = {"name-asc", "distance-desc"};

// Arguments: the query and the sort (indexes into the tables above).
void BM_SearchTenThousandRides(benchmark::State& state) {
  const std::string query = kSearchQueries[state.range(0)];
  const std::string sort = kSearchSorts[state.range(1)];
  auto& fixture = published();
  auto session = fixture.database->session();
  std::int64_t total = 0;
  for (auto _ : state) {
    const Json answer = search_classic_catalog(session, "root", query, sort);
    total = answer.at("total").get<std::int64_t>();
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(query + " / " + sort + ": " + std::to_string(total) + " matches");
}
BENCHMARK(BM_SearchTenThousandRides)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The same searches as the server answers them: from the in-memory index (loaded on the
// first search after a publication; each search still reads the publication's stamp and
// the payloads of the rides it answers).
void BM_IndexedSearchTenThousandRides(benchmark::State& state) {
  const std::string query = kSearchQueries[state.range(0)];
  const std::string sort = kSearchSorts[state.range(1)];
  auto& fixture = published();
  auto session = fixture.database->session();
  ClassicSearchIndex index;
  index.search(session, "root", query, sort);
  std::int64_t total = 0;
  for (auto _ : state) {
    const Json answer = index.search(session, "root", query, sort);
    total = answer.at("total").get<std::int64_t>();
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(query + " / " + sort + ": " + std::to_string(total) + " matches");
}
BENCHMARK(BM_IndexedSearchTenThousandRides)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// A search in a sub-page (100 rides of the 10 000), and the first search after a
// publication, which loads the index.
void BM_IndexedSearchOnePage(benchmark::State& state) {
  auto& fixture = published();
  auto session = fixture.database->session();
  const std::string page = session.scalar<std::string>(
      "SELECT id FROM classic_catalog_nodes WHERE parent_id = 'root' ORDER BY position LIMIT 1").value_or("root");
  ClassicSearchIndex index;
  for (auto _ : state) benchmark::DoNotOptimize(index.search(session, page, "alpine", "name-asc"));
}
BENCHMARK(BM_IndexedSearchOnePage)->Unit(benchmark::kMillisecond);

void BM_IndexLoadAfterPublication(benchmark::State& state) {
  auto& fixture = published();
  auto session = fixture.database->session();
  for (auto _ : state) {
    ClassicSearchIndex fresh;
    benchmark::DoNotOptimize(fresh.search(session, "root", "alpine", "name-asc"));
  }
}
BENCHMARK(BM_IndexLoadAfterPublication)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane
