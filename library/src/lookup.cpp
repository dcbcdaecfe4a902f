#include "lookup.hpp"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kavlo::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct LookupFlight;

struct PendingLookup::Lookup {
  std::uint16_t port = 0;
  std::weak_ptr<LookupPool::State> pool;

  std::mutex mutex;
  bool abandoned = false;  // under `mutex`
  // Under `mutex`. The executor tracks work, so that an io_context waiting for nothing else
  // still waits for the lookup; it is released once the result is posted or dropped.
  std::optional<asio::any_io_executor> executor;
  LookupHandler handler;  // under `mutex` until the result is posted, then the executor's alone

  // Under the pool's mutex: the getaddrinfo this waits for, until it answers or this is abandoned.
  std::shared_ptr<LookupFlight> flight;
};

// One getaddrinfo of one name and the lookups that wait for its answer. All members are under
// the pool's mutex.
struct LookupFlight {
  std::string host;
  bool running = false;  // on a thread; until then queued
  std::vector<std::shared_ptr<PendingLookup::Lookup>> waiters;
};

// How lookups that hang are kept from holding the others. A thread serves one name at a time,
// and all lookups of a name share its getaddrinfo, so a name that hangs holds one thread however
// many runs and probes ask for it. A thread whose callers have all left ("overrun") still counts,
// as it can't be stopped: max_threads bounds what hung lookups can hold, and below it every new
// name gets a thread at once. With all threads taken, a new name waits for one only while some
// thread still serves a caller, which ends by that caller's deadline at the latest; once every
// thread has overrun, none is known to end in time, and the name fails at once rather than with
// a time-out that would blame its own lookup.
struct LookupPool::State {
  explicit State(std::size_t limit) : max_threads(std::max<std::size_t>(limit, 1)) {}
  const std::size_t max_threads;
  mutable std::mutex mutex;
  std::size_t threads = 0;  // under `mutex`: the flights that run
  std::size_t overrun = 0;  // under `mutex`: the flights that run without waiters
  // Under `mutex`: the flights queued or running, by name; a name has one at most.
  std::unordered_map<std::string, std::shared_ptr<LookupFlight>> flights;
  std::deque<std::shared_ptr<LookupFlight>> queue;  // under `mutex`: the flights that wait
};

namespace {

using Lookup = PendingLookup::Lookup;
using PoolState = LookupPool::State;

// Boost's categories have a non-virtual destructor, protected as they are never deleted through
// the base, which -Wnon-virtual-dtor reports for every category defined outside Boost.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class LookupCategory final : public boost::system::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "kavlo.lookup"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<lookup_error>(value)) {
      case lookup_error::too_many_hung:
        return "every thread for name lookups hangs in an earlier lookup";
      case lookup_error::no_thread:
        return "no thread could be started for the name lookup";
    }
    return "name lookup failed";
  }
};
#pragma GCC diagnostic pop

struct Answer {
  error_code error;
  std::vector<tcp::endpoint> endpoints;  // with port 0
};

// The same query as tcp::resolver::async_resolve(host, port) makes, without the port, which is
// numeric and only copied into the endpoints: no flags, any address family, with Asio's
// translation of the failures, so that messages stay the same.
Answer look_up(const std::string& host) {
  asio::detail::addrinfo_type hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  asio::detail::addrinfo_type* found = nullptr;
  Answer answer;
  asio::detail::socket_ops::getaddrinfo(host.c_str(), nullptr, hints, &found, answer.error);
  if (found != nullptr) {
    for (const auto& entry : tcp::resolver::results_type::create(found, host, "")) {
      answer.endpoints.push_back(entry.endpoint());
    }
    asio::detail::socket_ops::freeaddrinfo(found);
  }
  return answer;
}

// Posts the answer to `lookup`'s handler unless it has been abandoned.
void deliver(const std::shared_ptr<Lookup>& lookup, const error_code& error,
             std::vector<tcp::endpoint> endpoints) {
  for (tcp::endpoint& endpoint : endpoints) {
    endpoint.port(lookup->port);
  }
  // Posting under the lock: abandoning takes it too, so a result is never posted to an executor
  // whose io_context the abandoning thread is about to destroy.
  const std::lock_guard lock(lookup->mutex);
  if (lookup->abandoned || !lookup->executor) {
    return;  // nobody waits any more: the result is dropped
  }
  asio::post(*lookup->executor, [lookup, error, endpoints = std::move(endpoints)]() mutable {
    LookupHandler handler;
    {
      const std::lock_guard delivery_lock(lookup->mutex);
      if (lookup->abandoned) {
        return;
      }
      handler = std::move(lookup->handler);
      lookup->abandoned = true;  // delivered: nothing more to drop
    }
    handler(error, std::move(endpoints));
  });
  lookup->executor.reset();
}

// Runs `flight`, then each queued flight, until the queue is empty; then this thread no longer
// counts.
void run_flights(const std::shared_ptr<PoolState>& pool, std::shared_ptr<LookupFlight> flight) {
  while (flight) {
    const Answer answer = look_up(flight->host);
    std::vector<std::shared_ptr<Lookup>> waiters;
    {
      const std::lock_guard lock(pool->mutex);
      pool->flights.erase(flight->host);  // a lookup of the name from now on asks again
      waiters = std::move(flight->waiters);
      for (const std::shared_ptr<Lookup>& waiter : waiters) {
        waiter->flight.reset();
      }
      if (waiters.empty()) {
        --pool->overrun;
      }
      flight.reset();
      if (!pool->queue.empty()) {
        flight = std::move(pool->queue.front());
        pool->queue.pop_front();
        flight->running = true;
      } else {
        --pool->threads;
      }
    }
    for (const std::shared_ptr<Lookup>& waiter : waiters) {
      deliver(waiter, answer.error, answer.endpoints);
    }
  }
}

}  // namespace

const boost::system::error_category& lookup_category() noexcept {
  static const LookupCategory category;
  return category;
}

error_code make_error_code(lookup_error error) noexcept {
  return {static_cast<int>(error), lookup_category()};
}

LookupPool::LookupPool(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

const std::shared_ptr<LookupPool>& LookupPool::process_wide() {
  static const std::shared_ptr<LookupPool> pool = std::make_shared<LookupPool>();
  return pool;
}

std::size_t LookupPool::threads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t LookupPool::overrun() const {
  const std::lock_guard lock(state_->mutex);
  return state_->overrun;
}

std::size_t LookupPool::queued() const {
  const std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

PendingLookup::PendingLookup(LookupPool& pool, const asio::any_io_executor& executor,
                             std::string host, std::uint16_t port, LookupHandler handler)
    : lookup_(std::make_shared<Lookup>()) {
  lookup_->port = port;
  lookup_->pool = pool.state_;
  lookup_->executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  lookup_->handler = std::move(handler);

  const std::shared_ptr<PoolState>& state = pool.state_;
  lookup_error refusal{};
  {
    const std::lock_guard lock(state->mutex);
    if (const auto under_way = state->flights.find(host); under_way != state->flights.end()) {
      const std::shared_ptr<LookupFlight>& flight = under_way->second;
      if (flight->running && flight->waiters.empty()) {
        --state->overrun;  // waited for again
      }
      flight->waiters.push_back(lookup_);
      lookup_->flight = flight;
      return;
    }
    if (state->threads < state->max_threads || state->threads > state->overrun) {
      auto flight = std::make_shared<LookupFlight>();
      flight->host = host;
      flight->waiters.push_back(lookup_);
      if (state->threads < state->max_threads) {
        try {
          // Detached: a lookup that hangs must not hold whoever waits for this thread to end. The
          // thread owns what it uses, the pool's state included.
          std::thread(run_flights, state, flight).detach();
          flight->running = true;
          ++state->threads;
        } catch (const std::system_error&) {
          refusal = lookup_error::no_thread;
        }
      } else {
        state->queue.push_back(flight);
      }
      if (refusal == lookup_error{}) {
        state->flights.emplace(std::move(host), flight);
        lookup_->flight = std::move(flight);
        return;
      }
    } else {
      refusal = lookup_error::too_many_hung;
    }
  }
  deliver(lookup_, make_error_code(refusal), {});
}

PendingLookup& PendingLookup::operator=(PendingLookup&& other) noexcept {
  if (this != &other) {
    abandon();
    lookup_ = std::move(other.lookup_);
  }
  return *this;
}

void PendingLookup::abandon() noexcept {
  if (!lookup_) {
    return;
  }
  const std::shared_ptr<Lookup> lookup = std::move(lookup_);
  LookupHandler dropped;  // destroyed outside the locks
  {
    const std::lock_guard lock(lookup->mutex);
    lookup->abandoned = true;
    lookup->executor.reset();
    dropped = std::move(lookup->handler);
  }
  const std::shared_ptr<PoolState> pool = lookup->pool.lock();
  if (!pool) {
    return;
  }
  const std::lock_guard lock(pool->mutex);
  const std::shared_ptr<LookupFlight> flight = std::move(lookup->flight);
  if (!flight) {
    return;  // answered already
  }
  auto& waiters = flight->waiters;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), lookup), waiters.end());
  if (!waiters.empty()) {
    return;
  }
  if (!flight->running) {
    // A queued name nobody waits for leaves the queue at once instead of when a thread comes to
    // it.
    auto& queue = pool->queue;
    queue.erase(std::remove(queue.begin(), queue.end(), flight), queue.end());
    pool->flights.erase(flight->host);
    return;
  }
  ++pool->overrun;
  if (pool->overrun < pool->threads) {
    return;
  }
  // Every thread now hangs in a lookup left behind: the queued names fail at once. Delivering
  // under the pool's lock is safe, as nothing takes the pool's lock under a lookup's.
  for (const std::shared_ptr<LookupFlight>& queued : pool->queue) {
    pool->flights.erase(queued->host);
    for (const std::shared_ptr<Lookup>& waiter : queued->waiters) {
      waiter->flight.reset();
      deliver(waiter, make_error_code(lookup_error::too_many_hung), {});
    }
  }
  pool->queue.clear();
}

}  // namespace kavlo::detail
