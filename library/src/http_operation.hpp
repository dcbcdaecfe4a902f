#pragma once

// The exchange of http_client.hpp as one asynchronous operation, for the event loops that run
// many of them (the fleet) and for the private loop of a synchronous call.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "kavlo/tls_cache.hpp"
#include "url.hpp"

namespace kavlo::detail {

/// The TLS contexts of one owner, one per distinct certificate setting, each built when first
/// needed, and its trusted certificates loaded during the first handshake made with it (while
/// the device answers the ClientHello). A setting that failed to build or to load fails again,
/// with the same failure, without another attempt. Each context also keeps the last resumable TLS
/// session of each peer, so that the next exchange with that peer makes a short handshake: a
/// session is only ever offered to the host and port it was made with, under the certificate
/// setting that checked it. Used on one thread at a time.
///
/// Given a TlsCache, the contexts come from it instead, their certificates loaded before they are
/// used, and the sessions live there, one per URL (host, port and path), each taken by the
/// exchange that resumes it.
class TlsContexts {
 public:
  TlsContexts();
  /// Contexts and sessions from `cache`, which outlives this; none of its own when null.
  explicit TlsContexts(TlsCache* cache);
  TlsContexts(TlsContexts&&) noexcept;
  TlsContexts& operator=(TlsContexts&&) noexcept;
  ~TlsContexts();

  /// The context for `verify`; throws CertificateSettingError or TlsFailure as building it, or
  /// loading its trusted certificates, did.
  [[nodiscard]] boost::asio::ssl::context& get(const Verify& verify);

  /// Whether the trusted certificates of `verify`'s context are still to be loaded.
  [[nodiscard]] bool trust_pending(const Verify& verify) const;
  /// Loads the trusted certificates of `verify`'s context, unless that was tried already; throws
  /// CertificateSettingError or TlsFailure as loading them did, also on a later call.
  void load_trust(const Verify& verify);

  /// Offers `tls` the session last kept for `url`'s peer under `verify`, if there is one.
  void resume(SSL* tls, const Verify& verify, const Url& url);
  /// Keeps the session of `tls`, when it can be resumed, as `url`'s peer's under `verify`.
  void keep(SSL* tls, const Verify& verify, const Url& url);

  /// From now on, keeps no session (and offers none it had kept): each connection makes a full
  /// handshake, and no memory is held for peers once their connections are gone.
  void keep_no_sessions() { keep_sessions_ = false; }

 private:
  struct Entry;
  [[nodiscard]] const Entry* find(const Verify& verify) const;
  [[nodiscard]] Entry* find(const Verify& verify);
  std::vector<Entry> entries_;
  TlsCacheState* cache_ = nullptr;
  bool keep_sessions_ = true;
};

/// One device's connection, left open by an exchange for the next exchange with the same device
/// and certificate setting, so that exchanges made one after another don't each connect and make
/// a handshake. An exchange given it (HttpSettings::connection) takes up the connection it holds,
/// if any, for a GET only, and leaves its own connection in it when `keep_open` was set and the
/// device left it open; otherwise the exchange asks the device to close, as without it. A GET
/// whose kept connection the device closed before sending any of the reply is made again on a
/// new connection; a POST is never sent on a kept connection, so it is sent at most once. A TLS
/// connection is only kept when its context outlives it (an exchange given TlsContexts).
/// Closed when destroyed; used on the event loop of its exchanges.
class KeptConnection {
 public:
  KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection();

  /// Whether the next exchange made with this asks for its connection to stay open after it.
  bool keep_open = false;

  /// Whether a connection is held.
  [[nodiscard]] bool held() const noexcept;

  struct Held;  ///< what an exchange leaves here
  std::unique_ptr<Held> held_;
};

/// `perform` as an asynchronous operation on the awaiting coroutine's executor, with the same
/// steps, checks and failures. The TLS context comes from `tls` when given, else the exchange
/// builds one of its own.
[[nodiscard]] boost::asio::awaitable<HttpReply> async_perform(HttpRequest request,
                                                              HttpSettings settings,
                                                              TlsContexts* tls = nullptr);

/// Runs `operation` to its end on a private event loop in the calling thread: its value, or its
/// failure rethrown.
template <class T>
[[nodiscard]] T run_to_end(boost::asio::awaitable<T> operation) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  std::optional<T> value;
  boost::asio::co_spawn(loop, std::move(operation), [&](const std::exception_ptr& error, T result) {
    failure = error;
    if (!error) {
      value.emplace(std::move(result));
    }
  });
  loop.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*value);
}

}  // namespace kavlo::detail
