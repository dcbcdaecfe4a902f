#pragma once

// One HTTP/1.1 exchange over a fresh connection, plain or TLS. Knows URLs, credentials and
// certificates, nothing of the documents that travel.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kavlo/exceptions.hpp"
#include "kavlo/exchange.hpp"

namespace kavlo::detail {

/// The largest reply body read; a larger one fails with ReplyTooLarge.
inline constexpr std::size_t max_reply_body = std::size_t{16} * 1024 * 1024;
/// The largest reply header read, in bytes as sent, the headers of any interim (1xx) replies
/// before it counted in; a larger one fails with ReplyTooLarge.
inline constexpr std::size_t max_reply_header = std::size_t{8} * 1024;

enum class HttpMethod { get, post };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;       ///< The device URL; user info in it is not used.
  std::string user;      ///< Basic credentials, sent with every request, also when empty.
  std::string password;  ///< Never appears in any message.
  std::string body{};    ///< Sent with POST only, without a content type.
};

class LookupPool;

/// Ends exchanges from outside, at once, as their deadline would: the socket closed, a lookup
/// left behind. An exchange given it that is under way at stop() ends with ExchangeStopped, and
/// one that starts after it fails so at once, without connecting. Used on the thread of the
/// exchanges' event loop; outlives them.
class ExchangeStop {
 public:
  ExchangeStop() = default;
  ExchangeStop(const ExchangeStop&) = delete;
  ExchangeStop& operator=(const ExchangeStop&) = delete;

  /// Ends every exchange under way, and those to come.
  void stop();
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

  /// An exchange's place among those that stop() ends, left when destroyed.
  class Entry {
   public:
    Entry(ExchangeStop& owner, std::function<void()> end);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    ExchangeStop& owner_;
    std::list<std::function<void()>>::iterator place_;
  };

 private:
  bool stopped_ = false;
  std::list<std::function<void()>> ends_;
};

/// An exchange that an ExchangeStop ended.
class ExchangeStopped : public TransportError {
 public:
  using TransportError::TransportError;
};

class KeptConnection;

struct HttpSettings {
  Verify verify;                        ///< Certificate check of https exchanges.
  std::chrono::milliseconds timeout{};  ///< One deadline for the whole exchange.
  /// The threads that look up host names; a pool of the exchange's own when none is given.
  std::shared_ptr<LookupPool> lookups{};
  /// Ends the exchange early when stopped; none when null.
  ExchangeStop* stop = nullptr;
  /// A connection to take up and to leave open, for a device's exchanges made one after another
  /// (see KeptConnection); none when null, and the exchange then closes its own.
  KeptConnection* connection = nullptr;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::chrono::microseconds elapsed{};  ///< From resolving the host to the end of the reply.
  /// The address and port the connection reached, "127.0.0.1:8080" or "[::1]:8080" (an IPv4
  /// address mapped into IPv6 written as IPv4); empty when the system couldn't tell.
  std::string peer{};
  /// Whether the device left the connection open for another request.
  bool reusable = false;
};

/// A failed TLS handshake: a rejected or mismatched certificate, or a peer that doesn't speak TLS.
/// The device client reports it as a credential failure, so it has a type of its own.
class TlsFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Performs one exchange on a connection of its own, closed before returning; follows no
/// redirect and retries nothing. Interim replies (1xx but 101) are passed over; a bare LF ends a
/// header line as CRLF does.
///
/// Throws InvalidUrl for a URL it can't use, CertificateSettingError for a certificate path that
/// names nothing (before connecting), TimeoutError past the deadline ("Resolving HOST timed out
/// after ..." while the host name is looked up), ReplyTooLarge, TlsFailure, ExchangeStopped when
/// the settings' stop ended it, and TransportError for every other failure below HTTP.
[[nodiscard]] HttpReply perform(const HttpRequest& request, const HttpSettings& settings);

}  // namespace kavlo::detail
