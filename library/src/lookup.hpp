#pragma once

// Host name lookups that never hold their caller. getaddrinfo blocks and can't be cancelled, so
// each lookup runs on a thread of its own that the caller may leave behind: at a deadline the
// lookup is abandoned and its late result dropped. Asio's own resolver can't do that: its private
// thread is joined when the io_context goes away, which waits for the lookup to finish.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavlo::detail {

/// The threads that run the lookups of one owner (a device, a fleet): at most `max_threads` at
/// once, the lookups beyond them queued in order. A thread that hangs in getaddrinfo stays
/// counted until the lookup returns, so that hung lookups can't start threads without bound.
/// Threads keep the pool's state alive: the owner may go while they still run. Thread-safe.
class LookupPool {
 public:
  static constexpr std::size_t default_max_threads = 64;

  explicit LookupPool(std::size_t max_threads = default_max_threads);

  /// How many lookup threads run now; for tests.
  [[nodiscard]] std::size_t threads() const;
  /// How many lookups wait for a thread now; for tests.
  [[nodiscard]] std::size_t queued() const;

  struct State;

 private:
  friend class PendingLookup;
  std::shared_ptr<State> state_;
};

/// What a lookup gives: an error, or the endpoints found, in the order getaddrinfo gave them.
using LookupHandler = std::function<void(const boost::system::error_code&,
                                         std::vector<boost::asio::ip::tcp::endpoint>)>;

/// One lookup in progress. Its handler runs on the executor given at the start, once, unless the
/// lookup is abandoned first; abandoning (also by destruction) drops a result still to come, so
/// the executor's io_context may go right after. Used on the executor's thread alone.
class PendingLookup {
 public:
  PendingLookup() = default;
  /// Looks up `host` for TCP port `port` with the hints Asio's resolver gives getaddrinfo.
  PendingLookup(LookupPool& pool, const boost::asio::any_io_executor& executor, std::string host,
                std::string port, LookupHandler handler);
  PendingLookup(PendingLookup&&) noexcept = default;
  PendingLookup& operator=(PendingLookup&& other) noexcept;
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;
  ~PendingLookup() { abandon(); }

  /// Drops the lookup: its handler won't run, and a queued lookup never starts.
  void abandon() noexcept;

  struct Lookup;

 private:
  std::shared_ptr<Lookup> lookup_;
};

}  // namespace kavlo::detail
