// The two ways of keeping PostgreSQL work off the event-loop thread, measured side by side
// on the same server (bench/postgres_round_trips starts one and runs this):
//   loop     the driver of src/db/postgres: libpq's non-blocking API, the loop waits on
//            each connection's socket;
//   threads  one thread per connection running libpq's blocking calls; a coroutine hands
//            its statement to a thread and is resumed on the loop with the result.
// Each runs the same prepared statement ("SELECT $1::bigint + 1") from C coroutines over a
// pool of P connections and reports statements per second, the latency of one statement as
// the coroutine sees it (p50, p99), and CPU per statement: the loop thread's alone and the
// whole process's.
//
//   postgres_driver URL [total statements per case, default 20000]
#include "db/postgres/connection.hpp"
#include "db/postgres/pool.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using korvane::db::postgres::Connection;
using korvane::db::postgres::ConnectionSettings;
using korvane::db::postgres::Pool;
using Clock = std::chrono::steady_clock;

constexpr const char* kStatement = "SELECT $1::bigint + 1";

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---------------------------------------------------------------------------------------
// The other way: blocking libpq on threads of their own.

class ThreadedPool {
 public:
  using Completion = asio::any_completion_handler<void(std::exception_ptr, std::int64_t)>;

  ThreadedPool(const std::string& url, int size) {
    for (int i = 0; i < size; ++i) {
      PGconn* conn = PQconnectdb(url.c_str());
      if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
      PGresult* prepared = PQprepare(conn, "s", kStatement, 0, nullptr);
      if (PQresultStatus(prepared) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn));
      PQclear(prepared);
      workers_.emplace_back([this, conn] { work(conn); });
    }
  }
  ~ThreadedPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  asio::awaitable<std::int64_t> query(asio::any_io_executor loop, std::int64_t value) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::int64_t)>(
        [this, loop, value](auto handler) {
          {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{loop, value, Completion(std::move(handler))});
          }
          ready_.notify_one();
        },
        asio::use_awaitable);
  }

 private:
  struct Job {
    asio::any_io_executor loop;
    std::int64_t value;
    Completion done;
  };

  void work(PGconn* conn) {
    while (true) {
      // Moved into place, never move-assigned: Asio 1.81's any_completion_handler
      // recurses without end when move-assigned.
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      const std::string text = std::to_string(job->value);
      const char* values[] = {text.c_str()};
      PGresult* result = PQexecPrepared(conn, "s", 1, values, nullptr, nullptr, 0);
      std::exception_ptr failure;
      std::int64_t answer = 0;
      if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        answer = std::stoll(PQgetvalue(result, 0, 0));
      } else {
        failure = std::make_exception_ptr(std::runtime_error(PQerrorMessage(conn)));
      }
      PQclear(result);
      asio::post(job->loop, [done = std::move(job->done), failure, answer]() mutable {
        std::move(done)(failure, answer);
      });
    }
    PQfinish(conn);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------------------------------

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double loop_cpu_us = 0;
  double process_cpu_us = 0;
};

// Runs `total` statements from `clients` coroutines, each through `one(value)`.
template <class One>
Figures measure(asio::io_context& io, int clients, int total, One one) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(total));
  int started = 0;
  int wrong = 0;
  for (int c = 0; c < clients; ++c) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (started < total) {
            const std::int64_t value = started++;
            const auto begin = Clock::now();
            const std::int64_t answer = co_await one(value);
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            if (answer != value + 1) ++wrong;
          }
        },
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
  }
  const double loop_before = thread_cpu_seconds();
  const double process_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  io.run();
  io.restart();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  if (wrong != 0) throw std::runtime_error("wrong answers: " + std::to_string(wrong));
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  f.per_second = total / wall;
  f.p50_us = latencies[latencies.size() / 2];
  f.p99_us = latencies[latencies.size() * 99 / 100];
  f.loop_cpu_us = (thread_cpu_seconds() - loop_before) * 1e6 / total;
  f.process_cpu_us = (process_cpu_seconds() - process_before) * 1e6 / total;
  return f;
}

void print(const char* way, int clients, int connections, const Figures& f) {
  std::printf("| %-7s | %2d | %2d | %8.0f | %7.0f | %7.0f | %6.1f | %6.1f |\n", way, clients, connections,
              f.per_second, f.p50_us, f.p99_us, f.loop_cpu_us, f.process_cpu_us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: postgres_driver URL [statements per case]\n";
    return 2;
  }
  const std::string url = argv[1];
  const int total = argc > 2 ? std::atoi(argv[2]) : 20000;
  try {
    ConnectionSettings settings;
    settings.url = korvane::db::parse_postgres_url(url);
    std::printf("| way | coroutines | connections | statements/s | p50 µs | p99 µs | loop CPU µs/stmt | "
                "process CPU µs/stmt |\n|---|---|---|---|---|---|---|---|\n");
    const std::pair<int, int> cases[] = {{1, 1}, {16, 4}};
    for (const auto& [clients, connections] : cases) {
      asio::io_context io;
      {
        Pool pool(settings, static_cast<std::size_t>(connections));
        // Open the connections and prepare the statement on each before measuring.
        measure(io, connections, connections * 50, [&](std::int64_t value) -> asio::awaitable<std::int64_t> {
          auto lease = co_await pool.acquire();
          co_return (co_await lease->query(kStatement, value))[0].get<std::int64_t>(0);
        });
        print("loop", clients, connections,
              measure(io, clients, total, [&](std::int64_t value) -> asio::awaitable<std::int64_t> {
                auto lease = co_await pool.acquire();
                co_return (co_await lease->query(kStatement, value))[0].get<std::int64_t>(0);
              }));
      }
      {
        ThreadedPool threads(url, connections);
        measure(io, connections, connections * 50, [&](std::int64_t value) {
          return threads.query(io.get_executor(), value);
        });
        print("threads", clients, connections, measure(io, clients, total, [&](std::int64_t value) {
                return threads.query(io.get_executor(), value);
              }));
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "postgres_driver: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
