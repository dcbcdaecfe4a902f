#pragma once

// The inside of kavlo::TlsCache, for the fleets' TLS contexts (http_operation.hpp).

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kavlo/exchange.hpp"
#include "kavlo/tls_cache.hpp"

namespace kavlo::detail {

struct SessionFree {
  void operator()(SSL_SESSION* session) const noexcept { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

/// A context of the cache, shared by the fleets that use it: built and its trusted certificates
/// loaded once, by the first fleet that needs it, then only read.
struct CachedContext {
  std::uint64_t serial = 0;  ///< never reused: a session names the context it was made with
  std::mutex building;
  std::optional<boost::asio::ssl::context> context;
  std::exception_ptr failure;
};

struct TlsCacheState {
  explicit TlsCacheState(std::size_t capacity) : capacity_(capacity) {}

  /// The context for `verify`, built now if the cache has none, or none since its certificates
  /// last changed. Throws CertificateSettingError or TlsFailure as building it did; a failure is
  /// not kept, so that a later fleet tries again.
  std::shared_ptr<CachedContext> context(const Verify& verify);
  /// The session kept for `url` under `context`, now no longer kept; null when there is none.
  SessionPtr take(const CachedContext& context, const std::string& url);
  /// Keeps `session` for `url` under `context`, unless the context has left the cache.
  void keep(const CachedContext& context, const std::string& url, SessionPtr session);
  void clear();
  std::size_t sessions();

 private:
  struct Slot {
    Verify verify;
    std::string stamp;  // the certificates' files as they were when the context was built
    std::shared_ptr<CachedContext> context;
  };
  using Sessions = std::list<std::pair<std::string, SessionPtr>>;

  static std::string session_key(const CachedContext& context, const std::string& url);
  [[nodiscard]] bool current(const CachedContext& context) const;
  void drop(std::list<Slot>::iterator slot);

  std::mutex mutex_;
  std::size_t capacity_;
  std::uint64_t next_serial_ = 1;
  std::list<Slot> slots_;  // most recently used first
  Sessions sessions_;      // most recently used first
  std::unordered_map<std::string, Sessions::iterator> by_key_;
};

struct TlsCacheAccess {
  static TlsCacheState& state(TlsCache& cache) { return *cache.state_; }
};

/// A context for `verify` with its trusted certificates loaded, as one exchange of its own uses.
[[nodiscard]] boost::asio::ssl::context make_tls_context(const Verify& verify);

}  // namespace kavlo::detail
