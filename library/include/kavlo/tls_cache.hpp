#pragma once

/// TLS contexts and sessions that outlive a fleet, for a program that makes a fleet per request
/// (an exporter's probes) and wants short handshakes with the same devices, request after
/// request.

#include <cstddef>
#include <memory>

namespace kavlo {

namespace detail {
struct TlsCacheState;
struct TlsCacheAccess;
}  // namespace detail

/// What fleets given it (FleetOptions::tls_cache) share: one TLS context per certificate setting,
/// its trusted certificates loaded once, and the last resumable session of each device URL (its
/// host, port and path as written) under each setting. A session is only ever offered to the URL
/// and the setting it was made with, and only to one connection at a time: an exchange takes it,
/// and gives back the session of its own connection once that ended well. A setting whose
/// certificate file or directory has changed since its context was built (another file, size or
/// time of change) gets a new context and none of the old one's sessions. At most `capacity`
/// sessions are kept, the least recently used dropped first.
///
/// Thread safety: fleets on any number of threads may use one cache at once, and clear() may be
/// called from any thread meanwhile. The cache must outlive the fleets given it.
class TlsCache {
 public:
  /// Sessions kept unless told otherwise: well above the largest group (10,000 devices), so that
  /// every device of a probed group finds its own.
  static constexpr std::size_t default_capacity = 16384;

  explicit TlsCache(std::size_t capacity = default_capacity);
  TlsCache(const TlsCache&) = delete;
  TlsCache& operator=(const TlsCache&) = delete;
  ~TlsCache();

  /// Drops every context and session: the next exchange under each setting loads its trusted
  /// certificates afresh and makes a full handshake. What fleets under way hold stays theirs, and
  /// is not kept afterwards.
  void clear();

  /// The sessions kept now.
  [[nodiscard]] std::size_t sessions() const;

 private:
  friend struct detail::TlsCacheAccess;
  std::unique_ptr<detail::TlsCacheState> state_;
};

}  // namespace kavlo
