#pragma once

// Host name lookups that never hold their caller. getaddrinfo blocks and can't be cancelled, so
// each lookup runs on a thread of its own that the caller may leave behind: at a deadline the
// lookup is abandoned and its late result dropped. Asio's own resolver can't do that: its private
// thread is joined when the io_context goes away, which waits for the lookup to finish.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavlo::detail {

/// The threads that run name lookups, at most `max_threads` of them, each looking up one name at
/// a time. A lookup of a name whose lookup is under way joins it: one getaddrinfo answers all
/// who wait for that name, so a name that hangs holds one thread however often it is asked for.
/// A lookup of another name gets a thread of its own while fewer than `max_threads` run, so that
/// hung lookups never delay it. With all threads taken, it waits in order for one while some of
/// them still serve a waiting caller; when every thread hangs in a lookup that all its callers
/// have left ("overran"), it fails at once with lookup_error::too_many_hung instead of waiting
/// out its own timeout. Threads keep the pool's state alive: the owner may go while they still
/// run. Thread-safe.
class LookupPool {
 public:
  static constexpr std::size_t default_max_threads = 256;

  explicit LookupPool(std::size_t max_threads = default_max_threads);

  /// The pool that runs lookups unless an owner brings its own: one for the process, so that
  /// lookups left behind by one run, probe or device are joined, and counted, by the next.
  [[nodiscard]] static const std::shared_ptr<LookupPool>& process_wide();

  /// How many lookup threads run now; for tests.
  [[nodiscard]] std::size_t threads() const;
  /// How many of them run a lookup that nobody waits for any more; for tests.
  [[nodiscard]] std::size_t overrun() const;
  /// How many names wait for a thread now; for tests.
  [[nodiscard]] std::size_t queued() const;

  struct State;

 private:
  friend class PendingLookup;
  std::shared_ptr<State> state_;
};

/// Why a lookup failed without a getaddrinfo of its own.
enum class lookup_error {
  too_many_hung = 1,  ///< every thread of the pool hangs in a lookup that was left behind
  no_thread,          ///< the system refused a new thread
};

[[nodiscard]] const boost::system::error_category& lookup_category() noexcept;
[[nodiscard]] boost::system::error_code make_error_code(lookup_error error) noexcept;

/// What a lookup gives: an error, or the endpoints found, in the order getaddrinfo gave them.
using LookupHandler = std::function<void(const boost::system::error_code&,
                                         std::vector<boost::asio::ip::tcp::endpoint>)>;

/// One caller's lookup in progress. Its handler runs on the executor given at the start, once,
/// unless the lookup is abandoned first; abandoning (also by destruction) drops a result still
/// to come, so the executor's io_context may go right after. Used on the executor's thread alone.
class PendingLookup {
 public:
  PendingLookup() = default;
  /// Looks up `host` with the hints Asio's resolver gives getaddrinfo; the endpoints found carry
  /// `port`.
  PendingLookup(LookupPool& pool, const boost::asio::any_io_executor& executor, std::string host,
                std::uint16_t port, LookupHandler handler);
  PendingLookup(PendingLookup&&) noexcept = default;
  PendingLookup& operator=(PendingLookup&& other) noexcept;
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;
  ~PendingLookup() { abandon(); }

  /// Drops the lookup: its handler won't run, and a name nobody else waits for leaves the queue.
  void abandon() noexcept;

  struct Lookup;

 private:
  std::shared_ptr<Lookup> lookup_;
};

}  // namespace kavlo::detail
