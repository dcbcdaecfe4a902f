#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavlo/fleet.hpp"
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

// Runs `io` until `outcome`'s handler has been called, at most `limit`.
void run_until_called(asio::io_context& io, const Outcome& outcome,
                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (outcome.calls == 0 && io.run_one_until(deadline) != 0) {
  }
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
    PendingLookup lookup(pool, io.get_executor(), c.host, 8080, record_into(outcome));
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
    PendingLookup lookup(pool, io.get_executor(), test::late_host, 80, record_into(outcome));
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
  for (std::size_t i = 0; i < 5; ++i) {
    lookups.emplace_back(pool, io.get_executor(), test::numbered_slow_host(i), 80,
                         record_into(outcome));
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
  PendingLookup first(pool, io.get_executor(), test::late_host, 80, record_into(late));
  PendingLookup second(pool, io.get_executor(), "localhost", 80, record_into(queued));
  EXPECT_EQ(pool.queued(), 1U);
  io.run();
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(queued.calls, 1);
  EXPECT_EQ(queued.error, error_code{});
  EXPECT_TRUE(threads_end(pool, 5s));
}

// Seventy names that hang, as in a group of members whose names never resolve, and a healthy
// name after them, all at once.
TEST_F(Lookup, ManyHungNamesLeaveRoomForAHealthyOne) {
  asio::io_context io;
  LookupPool pool;
  std::vector<Outcome> hung(70);
  std::vector<PendingLookup> lookups;
  for (std::size_t i = 0; i < hung.size(); ++i) {
    lookups.emplace_back(pool, io.get_executor(), test::numbered_slow_host(i), 80,
                         record_into(hung[i]));
  }
  Outcome healthy;
  PendingLookup lookup(pool, io.get_executor(), "localhost", 80, record_into(healthy));
  EXPECT_EQ(pool.queued(), 0U);
  // Within the healthy lookup's own timeout; the hung ones take far longer.
  run_until_called(io, healthy, 3s);
  EXPECT_EQ(healthy.calls, 1);
  EXPECT_EQ(healthy.error, error_code{});
  for (const Outcome& outcome : hung) {
    EXPECT_EQ(outcome.calls, 0);
  }
}

TEST_F(Lookup, JoinsTheLookupUnderWayOfTheSameName) {
  asio::io_context io;
  LookupPool pool(4);
  // One getaddrinfo answers each caller, with the caller's own port.
  const std::uint16_t ports[] = {8080, 8081, 80};
  std::vector<Outcome> late(std::size(ports));
  std::vector<PendingLookup> lookups;
  for (std::size_t i = 0; i < late.size(); ++i) {
    lookups.emplace_back(pool, io.get_executor(), test::late_host, ports[i], record_into(late[i]));
  }
  EXPECT_EQ(pool.threads(), 1U);
  io.run();
  for (std::size_t i = 0; i < late.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(late[i].calls, 1);
    EXPECT_EQ(late[i].error, error_code{});
    EXPECT_EQ(
        late[i].endpoints,
        (std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports[i])}));
  }
  lookups.clear();

  // A hung name left behind by every caller is joined again, not looked up a second time.
  Outcome slow;
  for (int i = 0; i < 5; ++i) {
    lookups.emplace_back(pool, io.get_executor(), test::slow_host, 80, record_into(slow));
  }
  EXPECT_EQ(pool.threads(), 1U);
  lookups.clear();
  EXPECT_EQ(pool.overrun(), 1U);
  lookups.emplace_back(pool, io.get_executor(), test::slow_host, 80, record_into(slow));
  EXPECT_EQ(pool.overrun(), 0U);
  EXPECT_EQ(pool.threads(), 1U);
  lookups.clear();
  EXPECT_EQ(pool.overrun(), 1U);
  EXPECT_EQ(slow.calls, 0);
}

TEST_F(Lookup, FailsAtOnceWhenEveryThreadHangsInALookupLeftBehind) {
  const error_code refused = make_error_code(lookup_error::too_many_hung);
  EXPECT_EQ(refused.message(), "every thread for name lookups hangs in an earlier lookup");
  asio::io_context io;
  LookupPool pool(2);
  Outcome hung;
  Outcome queued;
  std::vector<PendingLookup> lookups;
  for (std::size_t i = 0; i < 2; ++i) {
    lookups.emplace_back(pool, io.get_executor(), test::numbered_slow_host(i), 80,
                         record_into(hung));
  }
  // Queued while a thread still serves a caller; refused once none does.
  PendingLookup waiting(pool, io.get_executor(), "localhost", 80, record_into(queued));
  EXPECT_EQ(pool.queued(), 1U);
  lookups.erase(lookups.begin());
  EXPECT_EQ(pool.queued(), 1U);
  lookups.clear();
  EXPECT_EQ(pool.queued(), 0U);
  EXPECT_EQ(pool.overrun(), 2U);

  Outcome refused_at_start;
  PendingLookup another(pool, io.get_executor(), "localhost", 80, record_into(refused_at_start));
  // A name under way is still joined.
  Outcome joined;
  PendingLookup again(pool, io.get_executor(), test::numbered_slow_host(1), 80,
                      record_into(joined));
  EXPECT_EQ(pool.threads(), 2U);
  EXPECT_EQ(pool.overrun(), 1U);
  again.abandon();

  const auto start = std::chrono::steady_clock::now();
  io.run();  // nothing waits for the hung lookups any more
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::slow_host_delay);
  for (const Outcome* outcome : {&queued, &refused_at_start}) {
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->error, refused);
    EXPECT_THAT(outcome->endpoints, ::testing::IsEmpty());
  }
  EXPECT_EQ(hung.calls, 0);
  EXPECT_EQ(joined.calls, 0);
}

// The threads of this process.
std::size_t process_threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Rounds of lookups left behind, as probes or group runs of members whose names hang make them,
// one after the other in one process: the same names each round, and new names each round.
TEST_F(Lookup, ThreadsStayBoundedAcrossRounds) {
  const std::size_t before = process_threads();
  constexpr std::size_t hung_names = 70;
  constexpr std::size_t margin = 4;  // threads the system may start on its own
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    std::vector<PendingLookup> lookups;
    Outcome hung;
    for (std::size_t i = 0; i < hung_names; ++i) {
      lookups.emplace_back(*LookupPool::process_wide(), io.get_executor(),
                           test::numbered_slow_host(i), 80, record_into(hung));
    }
    Outcome healthy;
    lookups.emplace_back(*LookupPool::process_wide(), io.get_executor(), "localhost", 80,
                         record_into(healthy));
    run_until_called(io, healthy, 3s);
    EXPECT_EQ(healthy.error, error_code{});
    lookups.clear();
    EXPECT_LE(process_threads(), before + hung_names + margin);
  }

  // Group runs of fleets, one after the other: their names are joined, not asked for again.
  std::vector<FleetMember> members;
  for (std::size_t i = 0; i < hung_names; ++i) {
    members.push_back({.url = "http://" + test::numbered_slow_host(i) + "/kavlo.json",
                       .options = {.auth_rw = Credentials{"admin", "admin"}, .timeout = 1s}});
  }
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Fleet fleet(members, {.parallel = hung_names});
    for (const auto& result : fleet.read_status()) {
      EXPECT_FALSE(result.ok());
    }
    EXPECT_LE(process_threads(), before + hung_names + margin);
  }

  constexpr std::size_t cap = 16;
  LookupPool pool(cap);
  for (std::size_t round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    std::vector<PendingLookup> lookups;
    Outcome outcome;
    for (std::size_t i = 0; i < 2 * cap; ++i) {
      lookups.emplace_back(pool, io.get_executor(),
                           test::numbered_slow_host(1000 + round * 2 * cap + i), 80,
                           record_into(outcome));
    }
    lookups.clear();
    io.run();
    EXPECT_EQ(pool.threads(), cap);
    EXPECT_LE(process_threads(), before + hung_names + cap + margin);
  }
}

}  // namespace
}  // namespace kavlo::detail
