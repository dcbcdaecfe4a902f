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
#include <utility>

namespace kavlo::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct PendingLookup::Lookup {
  std::string host;
  std::string port;
  std::weak_ptr<LookupPool::State> pool;

  std::mutex mutex;
  bool abandoned = false;  // under `mutex`
  // Under `mutex`. The executor tracks work, so that an io_context waiting for nothing else
  // still waits for the lookup; it is released once the result is posted or dropped.
  std::optional<asio::any_io_executor> executor;
  LookupHandler handler;  // under `mutex` until the result is posted, then the executor's alone
};

struct LookupPool::State {
  explicit State(std::size_t limit) : max_threads(std::max<std::size_t>(limit, 1)) {}
  const std::size_t max_threads;
  mutable std::mutex mutex;
  std::size_t threads = 0;                                   // under `mutex`
  std::deque<std::shared_ptr<PendingLookup::Lookup>> queue;  // under `mutex`
};

namespace {

using Lookup = PendingLookup::Lookup;
using PoolState = LookupPool::State;

// The same query as tcp::resolver::async_resolve(host, port) makes: no flags, any address family,
// with Asio's translation of the failures, so that messages stay the same.
void look_up(const std::shared_ptr<Lookup>& lookup) {
  asio::detail::addrinfo_type hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  asio::detail::addrinfo_type* found = nullptr;
  error_code error;
  asio::detail::socket_ops::getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), hints, &found,
                                        error);
  std::vector<tcp::endpoint> endpoints;
  if (found != nullptr) {
    for (const auto& entry :
         tcp::resolver::results_type::create(found, lookup->host, lookup->port)) {
      endpoints.push_back(entry.endpoint());
    }
    asio::detail::socket_ops::freeaddrinfo(found);
  }

  // Posting under the lock: abandoning takes it too, so a result is never posted to an executor
  // whose io_context the abandoning thread is about to destroy.
  const std::lock_guard lock(lookup->mutex);
  if (lookup->abandoned || !lookup->executor) {
    return;  // nobody waits any more: the result goes with this thread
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

// The next queued lookup that is still wanted; none when the queue is empty, and then this
// thread no longer counts.
std::shared_ptr<Lookup> next_lookup(PoolState& pool) {
  const std::lock_guard lock(pool.mutex);
  while (!pool.queue.empty()) {
    std::shared_ptr<Lookup> lookup = std::move(pool.queue.front());
    pool.queue.pop_front();
    const std::lock_guard lookup_lock(lookup->mutex);
    if (!lookup->abandoned) {
      return lookup;
    }
  }
  --pool.threads;
  return nullptr;
}

void run_lookups(std::shared_ptr<PoolState> pool, std::shared_ptr<Lookup> lookup) {
  while (lookup) {
    look_up(lookup);
    lookup = next_lookup(*pool);
  }
}

}  // namespace

LookupPool::LookupPool(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

std::size_t LookupPool::threads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t LookupPool::queued() const {
  const std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

PendingLookup::PendingLookup(LookupPool& pool, const asio::any_io_executor& executor,
                             std::string host, std::string port, LookupHandler handler)
    : lookup_(std::make_shared<Lookup>()) {
  lookup_->host = std::move(host);
  lookup_->port = std::move(port);
  lookup_->pool = pool.state_;
  lookup_->executor = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  lookup_->handler = std::move(handler);

  const std::shared_ptr<PoolState>& state = pool.state_;
  const std::lock_guard lock(state->mutex);
  if (state->threads >= state->max_threads) {
    state->queue.push_back(lookup_);
    return;
  }
  // Detached: a lookup that hangs must not hold whoever waits for this thread to end. The thread
  // owns what it uses, the pool's state included.
  std::thread(run_lookups, state, lookup_).detach();
  ++state->threads;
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
  LookupHandler dropped;  // destroyed outside the lock
  {
    const std::lock_guard lock(lookup->mutex);
    lookup->abandoned = true;
    lookup->executor.reset();
    dropped = std::move(lookup->handler);
  }
  // A queued lookup leaves the queue at once instead of when a thread comes to it.
  if (const std::shared_ptr<PoolState> pool = lookup->pool.lock()) {
    const std::lock_guard lock(pool->mutex);
    auto& queue = pool->queue;
    queue.erase(std::remove(queue.begin(), queue.end(), lookup), queue.end());
  }
}

}  // namespace kavlo::detail
