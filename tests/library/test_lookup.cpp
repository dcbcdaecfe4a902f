#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lookup.hpp"
#include "support/slow_lookup.hpp"

namespace kavlo::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct Outcome {
  std::optional<error_code> error;
  std::vector<tcp::endpoint> endpoints;
  int calls = 0;
};

LookupHandler record_into(Outcome& outcome) {
  return [&outcome](const error_code& error, std::vector<tcp::endpoint> endpoints) {
    outcome.error = error;
    outcome.endpoints = std::move(endpoints);
    ++outcome.calls;
  };
}

// Waits until the pool's threads have all ended, at most `limit`.
bool threads_end(const LookupPool& pool, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pool.threads() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::slow_lookup_shim_loaded())
        << "run through ctest, which preloads the slow lookup shim";
  }
};

TEST_F(Lookup, FindsNamesAsTheResolverDoes) {
  const struct {
    const char* host;
    const char* address;
  } cases[] = {
      {"localhost", "127.0.0.1"},  // from /etc/hosts
      {test::late_host, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    LookupPool pool;
    Outcome outcome;
    PendingLookup lookup(pool, io.get_executor(), c.host, "8080", record_into(outcome));
    io.run();  // the lookup counts as work: run() returns once it is delivered
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, error_code{});
    EXPECT_THAT(outcome.endpoints,
                ::testing::Contains(tcp::endpoint(asio::ip::make_address(c.address), 8080)));
    EXPECT_TRUE(threads_end(pool, 5s));
  }
}

TEST_F(Lookup, DropsTheResultOfAnAbandonedLookup) {
  LookupPool pool(1);
  Outcome outcome;
  {
    asio::io_context io;
    PendingLookup lookup(pool, io.get_executor(), test::late_host, "80", record_into(outcome));
    lookup.abandon();
    io.run();  // nothing left to wait for
  }
  // The io_context is gone before the result comes: the thread drops it and ends.
  EXPECT_EQ(pool.threads(), 1U);
  EXPECT_TRUE(threads_end(pool, test::late_host_delay + 5s));
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(Lookup, BoundsItsThreadsAndQueuesTheRest) {
  asio::io_context io;
  LookupPool pool(2);
  Outcome outcome;
  std::vector<PendingLookup> lookups;
  for (int i = 0; i < 5; ++i) {
    lookups.emplace_back(pool, io.get_executor(), test::slow_host, "80", record_into(outcome));
  }
  EXPECT_EQ(pool.threads(), 2U);
  EXPECT_EQ(pool.queued(), 3U);
  // Abandoned queued lookups leave the queue at once; the hung ones keep their threads.
  lookups.erase(lookups.begin() + 2, lookups.end());
  EXPECT_EQ(pool.queued(), 0U);
  EXPECT_EQ(pool.threads(), 2U);
  lookups.clear();
  io.run();
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(Lookup, RunsAQueuedLookupOnceAThreadIsFree) {
  asio::io_context io;
  LookupPool pool(1);
  Outcome late;
  Outcome queued;
  PendingLookup first(pool, io.get_executor(), test::late_host, "80", record_into(late));
  PendingLookup second(pool, io.get_executor(), "localhost", "80", record_into(queued));
  EXPECT_EQ(pool.queued(), 1U);
  io.run();
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(queued.calls, 1);
  EXPECT_EQ(queued.error, error_code{});
  EXPECT_TRUE(threads_end(pool, 5s));
}

}  // namespace
}  // namespace kavlo::detail
