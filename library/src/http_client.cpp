#include "http_client.hpp"

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_operation.hpp"
#include "kavlo/exceptions.hpp"
#include "kavlo/redact.hpp"
#include "kavlo/version.hpp"
#include "lookup.hpp"
#include "tls_cache.hpp"
#include "url.hpp"

namespace kavlo::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view user_agent = "kavlo/" KAVLO_VERSION;
// The most a single read of the reply asks for, as Beast's own reads do.
constexpr std::size_t read_chunk = 65536;
constexpr std::size_t reply_read_room = 16384;

std::string base64(std::string_view data) {
  std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<int>(data.size()));
  if (length < 0) {
    throw std::runtime_error("Cannot encode the credentials");
  }
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// "10 seconds", "0.3 seconds": as a person would set the limit.
std::string seconds_text(std::chrono::milliseconds duration) {
  const long long total = std::max<long long>(duration.count(), 0);
  std::string text = std::to_string(total / 1000);
  if (long long fraction = total % 1000; fraction != 0) {
    std::string digits = std::to_string(fraction + 1000).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.' + digits;
  }
  return text + (total == 1000 ? " second" : " seconds");
}

// Wording for the failures a person will meet most; the library's own text otherwise.
std::string cause_text(const error_code& error) {
  if (error == http::error::end_of_stream) {
    return "the connection was closed without a reply";
  }
  if (error == http::error::partial_message || error == ssl::error::stream_truncated) {
    return "the connection was closed before the reply was complete";
  }
  if (error.category() == http::make_error_code(http::error::bad_version).category()) {
    return "invalid HTTP reply (" + error.message() + ")";
  }
  return error.message();
}

// A context for `verify` whose trusted certificates are not loaded yet: a certificate path that
// names nothing fails here, before any connection.
ssl::context new_tls_context(const Verify& verify) {
  ssl::context context(ssl::context::tls_client);
  error_code error;
  if (!verify.enabled()) {
    context.set_verify_mode(ssl::verify_none, error);
  } else {
    if (const std::string* path = verify.path()) {
      std::error_code status_error;
      if (path->empty() || !std::filesystem::exists(std::filesystem::status(*path, status_error))) {
        throw CertificateSettingError("Certificate file or directory '" + *path +
                                      "' does not exist");
      }
    }
    context.set_verify_mode(ssl::verify_peer, error);
  }
  if (error) {
    throw TlsFailure("Cannot set up TLS: " + error.message());
  }
  return context;
}

// Loads the trusted certificates that `verify` names into `context`. The slow part of setting up
// verification: every certificate of a file is decoded, and the system's bundle has over a
// hundred.
void load_trusted_certificates(ssl::context& context, const Verify& verify) {
  if (!verify.enabled()) {
    return;
  }
  error_code error;
  if (const std::string* path = verify.path()) {
    std::error_code status_error;
    if (std::filesystem::is_directory(std::filesystem::status(*path, status_error))) {
      context.add_verify_path(*path, error);
    } else {
      context.load_verify_file(*path, error);
    }
    if (error) {
      throw CertificateSettingError("Cannot load trusted certificates from '" + *path +
                                    "': " + error.message());
    }
  } else {
    context.set_default_verify_paths(error);
    if (error) {
      throw TlsFailure("Cannot set up TLS: " + error.message());
    }
  }
}

// The address and port a connected socket reached; an IPv4 address mapped into IPv6 is written as
// IPv4, so that both spellings of one address read the same.
std::string peer_text(const tcp::socket& socket) {
  error_code error;
  const tcp::endpoint endpoint = socket.remote_endpoint(error);
  if (error) {
    return {};
  }
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string text = address.to_string();
  return (address.is_v6() ? "[" + text + "]" : text) + ':' + std::to_string(endpoint.port());
}

}  // namespace

struct KeptConnection::Held {
  std::string url;  // the device URL it was made for, as given
  Verify verify;
  std::string peer;
  std::optional<tcp::socket> socket{};            // a plain connection
  std::optional<ssl::stream<tcp::socket>> tls{};  // or a TLS one
};

KeptConnection::KeptConnection() = default;
KeptConnection::~KeptConnection() = default;

bool KeptConnection::held() const noexcept {
  return held_ != nullptr;
}

namespace {

// One exchange: the deadline, the lookup and the connection, all gone when it ends. Shared so that
// the deadline's handler, which may run after the exchange has ended, can tell that it has.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const asio::any_io_executor& executor, HttpRequest request, HttpSettings settings,
           TlsContexts* tls)
      : request_(std::move(request)),
        settings_(std::move(settings)),
        url_(parse_url(request_.url)),
        shown_url_(kavlo::redact_url(request_.url)),
        deadline_(executor),
        wake_(executor),
        socket_(executor),
        lookups_(settings_.lookups ? settings_.lookups : LookupPool::process_wide()) {
    // Certificate settings fail before any connection is attempted.
    if (url_.https) {
      ssl::context* context = nullptr;
      if (tls != nullptr) {
        context = &tls->get(settings_.verify);
        tls_contexts_ = tls;
      } else {
        own_tls_context_.emplace(make_tls_context(settings_.verify));
        context = &*own_tls_context_;
      }
      tls_stream_.emplace(executor, *context);
      context_ = context;
    }
  }

  asio::awaitable<HttpReply> run() {
    const Clock::time_point start = Clock::now();
    // A limit too large for the clock means no practical limit, not an overflow.
    const bool endless = settings_.timeout > std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Clock::time_point::max() - start);
    arm_deadline(endless ? Clock::time_point::max() : start + settings_.timeout);
    if (settings_.stop != nullptr) {
      if (settings_.stop->stopped()) {
        throw_stopped();
      }
      stop_entry_.emplace(*settings_.stop, [weak = weak_from_this()] {
        if (const std::shared_ptr<Exchange> self = weak.lock()) {
          self->end_now(/*stopped=*/true);
        }
      });
    }
    HttpReply reply;
    bool answered = false;
    if (take_up_kept_connection()) {
      try {
        // Not a conditional expression: GCC 12 mistranslates co_await in one.
        if (tls_stream_) {
          reply = co_await transfer(*tls_stream_);
        } else {
          reply = co_await transfer(socket_);
        }
        answered = true;
      } catch (const std::exception&) {
        // A device may close an idle connection while the request is on its way; a read that
        // got none of its reply is made again, on a new connection.
        if (timed_out_ || reply_started_) {
          throw;
        }
      }
      if (!answered) {
        renew_connection();
      }
    }
    if (!answered) {
      reply = co_await exchange_on_new_connection();
    }
    if (keeps_connection(reply)) {
      leave_connection_open();
    } else {
      if (tls_stream_ && tls_contexts_ != nullptr) {
        tls_contexts_->keep(tls_stream_->native_handle(), settings_.verify, url_);
      }
      // No TLS shutdown: the request asked for the connection to close, and a device that never
      // answers close_notify must not hold the caller.
      error_code ignored;
      lowest_socket().close(ignored);
    }
    deadline_.cancel();
    reply.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    reply.peer = peer_;
    co_return reply;
  }

 private:
  tcp::socket& lowest_socket() { return tls_stream_ ? tls_stream_->next_layer() : socket_; }

  asio::awaitable<HttpReply> exchange_on_new_connection() {
    try {
      co_await connect();
    } catch (...) {
      // Trusted certificates that can't be loaded fail the exchange before anything else does,
      // as they did when they were loaded before connecting.
      settle_trust();
      throw;
    }
    if (tls_stream_) {
      co_await handshake();
      co_return co_await transfer(*tls_stream_);
    }
    co_return co_await transfer(socket_);
  }

  // Whether the exchange may leave its connection to the next one (KeptConnection).
  [[nodiscard]] bool may_keep_connection() const {
    return settings_.connection != nullptr && settings_.connection->keep_open &&
           request_.method == HttpMethod::get && (!tls_stream_ || tls_contexts_ != nullptr);
  }

  [[nodiscard]] bool keeps_connection(const HttpReply& reply) const {
    return reply.reusable && may_keep_connection();
  }

  // Takes up the connection kept for this exchange's device, if there is one; a kept connection
  // that doesn't fit (another device or setting, or a POST) is closed instead.
  bool take_up_kept_connection() {
    if (settings_.connection == nullptr || !settings_.connection->held()) {
      return false;
    }
    const std::unique_ptr<KeptConnection::Held> held = std::move(settings_.connection->held_);
    if (request_.method != HttpMethod::get || held->url != request_.url ||
        !(held->verify == settings_.verify) || held->tls.has_value() != tls_stream_.has_value()) {
      return false;
    }
    if (held->tls) {
      tls_stream_.reset();
      tls_stream_.emplace(std::move(*held->tls));
    } else {
      socket_ = std::move(*held->socket);
    }
    peer_ = held->peer;
    return true;
  }

  // A new, unconnected socket (and TLS stream) in place of a kept connection that failed.
  void renew_connection() {
    error_code ignored;
    lowest_socket().close(ignored);
    if (tls_stream_) {
      tls_stream_.reset();
      tls_stream_.emplace(deadline_.get_executor(), *context_);
    } else {
      socket_ = tcp::socket(deadline_.get_executor());
    }
    peer_.clear();
  }

  void leave_connection_open() {
    auto held = std::make_unique<KeptConnection::Held>();
    held->url = request_.url;
    held->verify = settings_.verify;
    held->peer = peer_;
    if (tls_stream_) {
      held->tls.emplace(std::move(*tls_stream_));
      tls_stream_.reset();
    } else {
      held->socket.emplace(std::move(socket_));
    }
    settings_.connection->held_ = std::move(held);
  }

  // Throws what loading the context's trusted certificates threw, loading them first if that
  // hasn't happened yet.
  void settle_trust() {
    if (tls_stream_ && tls_contexts_ != nullptr) {
      tls_contexts_->load_trust(settings_.verify);
    }
  }

  void arm_deadline(Clock::time_point deadline) {
    deadline_.expires_at(deadline);
    deadline_.async_wait([weak = weak_from_this()](const error_code& error) {
      const std::shared_ptr<Exchange> self = weak.lock();
      if (error || !self) {
        return;  // cancelled, or gone: the exchange ended in time
      }
      self->end_now(/*stopped=*/false);
    });
  }

  // Ends the exchange where it is: socket operations end at once with the socket closed; a name
  // lookup is abandoned and its thread left to finish alone.
  void end_now(bool stopped) {
    timed_out_ = true;
    stopped_ = stopped_ || stopped;
    lookup_.abandon();
    wake_.cancel();
    error_code ignored;
    lowest_socket().close(ignored);
  }

  [[noreturn]] void throw_stopped() const {
    throw ExchangeStopped("Exchange with " + shown_url_ + " was stopped");
  }

  // Called after each step: past the deadline, whatever the step's outcome, the exchange has
  // failed. `resolving` says that the step looked up the host's name.
  void check_deadline(bool resolving = false) const {
    if (!timed_out_) {
      return;
    }
    if (stopped_) {
      throw_stopped();
    }
    const std::string limit = seconds_text(settings_.timeout);
    if (resolving) {
      throw TimeoutError("Resolving " + url_.host + " timed out after " + limit);
    }
    throw TimeoutError("Exchange with " + shown_url_ + " timed out after " + limit);
  }

  // The host's addresses, from a lookup thread that is left behind at the deadline: Asio's own
  // resolver would hold the exchange until getaddrinfo returns.
  asio::awaitable<std::vector<tcp::endpoint>> look_up() {
    bool done = false;
    error_code lookup_error;
    std::vector<tcp::endpoint> endpoints;
    wake_.expires_at(Clock::time_point::max());
    // The handler runs on this exchange's executor, and only while the lookup is not abandoned,
    // which it is at the latest when the exchange goes.
    lookup_ = PendingLookup(*lookups_, wake_.get_executor(), url_.host, url_.port,
                            [&, this](const error_code& error, std::vector<tcp::endpoint> found) {
                              done = true;
                              lookup_error = error;
                              endpoints = std::move(found);
                              wake_.cancel();
                            });
    while (!done && !timed_out_) {
      error_code ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    check_deadline(/*resolving=*/true);
    if (lookup_error) {
      throw TransportError("Cannot reach " + shown_url_ + ": " + cause_text(lookup_error));
    }
    co_return endpoints;
  }

  asio::awaitable<void> connect() {
    std::vector<tcp::endpoint> endpoints;
    if (url_.host_kind == HostKind::name) {
      endpoints = co_await look_up();
    } else {
      error_code error;
      const asio::ip::address address = asio::ip::make_address(url_.host, error);
      if (error) {
        throw TransportError("Cannot reach " + shown_url_ + ": " + error.message());
      }
      endpoints.emplace_back(address, url_.port);
    }
    error_code error;
    co_await asio::async_connect(lowest_socket(), endpoints,
                                 asio::redirect_error(asio::use_awaitable, error));
    check_deadline();
    if (error == asio::error::operation_aborted && !lowest_socket().is_open()) {
      error = open_failure(endpoints.back().protocol());
    }
    if (error) {
      throw TransportError("Cannot reach " + shown_url_ + ": " + cause_text(error));
    }
    peer_ = peer_text(lowest_socket());
    // The request follows the TLS handshake's last flight in a write of its own; with Nagle's
    // algorithm it would wait for the peer's delayed acknowledgement, some 40 ms.
    error_code ignored;
    lowest_socket().set_option(tcp::no_delay(true), ignored);
  }

  // Asio reports a connection whose socket could not be opened (no descriptor left: "Too many
  // open files") as cancelled; opening one again tells the cause.
  error_code open_failure(const tcp& protocol) {
    error_code error;
    lowest_socket().open(protocol, error);
    if (!error) {
      lowest_socket().close(error);
      return asio::error::operation_aborted;
    }
    return error;
  }

  asio::awaitable<void> handshake() {
    SSL* handle = tls_stream_->native_handle();
    const char* host = url_.host.c_str();
    if (url_.host_kind == HostKind::name) {
      // SNI carries host names only; IP literals are not allowed there.
      if (SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(host)) != 1) {
        throw TlsFailure("Cannot set the TLS server name for " + shown_url_);
      }
    }
    if (settings_.verify.enabled()) {
      const int set = url_.host_kind == HostKind::name
                          ? SSL_set1_host(handle, host)
                          : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host);
      if (set != 1) {
        throw TlsFailure("Cannot set the expected certificate host for " + shown_url_);
      }
    }
    if (tls_contexts_ != nullptr) {
      tls_contexts_->resume(handle, settings_.verify, url_);
      if (tls_contexts_->trust_pending(settings_.verify)) {
        // Loaded while the ClientHello is on its way and the device works on its answer. The
        // handler is queued before the completion of the handshake's first write, so it has
        // run before the device's certificate can be looked at.
        asio::post(deadline_.get_executor(), [contexts = tls_contexts_, verify = settings_.verify] {
          try {
            contexts->load_trust(verify);
          } catch (const std::exception&) {
            // Kept with the context: settle_trust() rethrows it.
          }
        });
      }
    }
    error_code error;
    co_await tls_stream_->async_handshake(ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, error));
    settle_trust();
    check_deadline();
    if (error) {
      const long verify_result = SSL_get_verify_result(handle);
      const std::string cause = verify_result != X509_V_OK
                                    ? std::string("certificate rejected (") +
                                          X509_verify_cert_error_string(verify_result) + ")"
                                    : cause_text(error);
      throw TlsFailure("TLS handshake with " + shown_url_ + " failed: " + cause);
    }
  }

  http::request<http::string_body> make_request() const {
    const bool post = request_.method == HttpMethod::post;
    http::request<http::string_body> message(post ? http::verb::post : http::verb::get, url_.target,
                                             11);
    message.set(http::field::host, url_.host_header());
    message.set(http::field::authorization,
                "Basic " + base64(request_.user + ":" + request_.password));
    message.set(http::field::user_agent, user_agent);
    if (!may_keep_connection()) {
      message.set(http::field::connection, "close");
    }
    if (post) {
      message.body() = request_.body;
      message.content_length(message.body().size());
    }
    return message;
  }

  template <class Stream>
  asio::awaitable<HttpReply> transfer(Stream& stream) {
    http::request<http::string_body> message = make_request();
    error_code error;
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
    check_deadline();
    if (error) {
      fail_transfer(error);
    }

    boost::beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for, and an empty one gets 512 bytes: a large
    // status document would take hundreds of reads. A TLS record holds at most 16 KiB.
    buffer.reserve(reply_read_room);
    std::optional<http::response_parser<http::string_body>> parser;
    std::size_t header_bytes = 0;
    // Interim replies (1xx) may come before the reply and are passed over, within the one header
    // limit and the one deadline. 101 is not one of them: the request asks for no protocol
    // switch, so it can only be the device's answer.
    do {
      parser.emplace();
      // read_header() keeps the header limit on the bytes as they arrive.
      parser->header_limit(std::numeric_limits<std::uint32_t>::max());
      parser->body_limit(std::uint64_t{max_reply_body});
      error = co_await read_header(stream, buffer, *parser, header_bytes);
    } while (!error && parser->get().result_int() / 100 == 1 &&
             parser->get().result() != http::status::switching_protocols);
    if (!error && !parser->is_done()) {
      co_await http::async_read(stream, buffer, *parser,
                                asio::redirect_error(asio::use_awaitable, error));
      check_deadline();
    }
    // Many TLS peers close without close_notify; a body that ends with the connection is then
    // complete all the same.
    if (error == ssl::error::stream_truncated && parser->is_header_done() && parser->need_eof()) {
      error = {};
      parser->put_eof(error);
    }
    if (error) {
      fail_transfer(error);
    }
    HttpReply reply;
    reply.status = static_cast<int>(parser->get().result_int());
    reply.body = std::move(parser->get().body());
    reply.reusable = parser->get().keep_alive() && !parser->need_eof() && buffer.size() == 0;
    co_return reply;
  }

  // Reads one reply's header into `parser`, and nothing of its body, which stays in `buffer`.
  // The header is read on its own: Beast 1.74 forgets a Content-Length over the body limit when
  // body bytes come in the same read as the header, and would then read any length.
  // Beast 1.74 also refuses a line that ends in a bare LF, which HTTP lets a recipient take as a
  // line end, so the parser gets the header line by line with every bare LF made CRLF.
  // `header_bytes` counts the bytes of every header of the exchange, as sent, against the limit.
  template <class Stream>
  asio::awaitable<error_code> read_header(Stream& stream, boost::beast::flat_buffer& buffer,
                                          http::response_parser<http::string_body>& parser,
                                          std::size_t& header_bytes) {
    std::string lines;  // header text with CRLF line ends that the parser hasn't taken yet
    bool after_cr = false;
    for (;;) {
      const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::size_t taken = 0;
      while (taken < data.size() && !parser.is_header_done()) {
        const std::size_t newline = data.find('\n', taken);
        const std::size_t end = newline == std::string_view::npos ? data.size() : newline + 1;
        if (end - taken > max_reply_header - header_bytes) {
          co_return http::error::header_limit;
        }
        header_bytes += end - taken;
        for (const char c : data.substr(taken, end - taken)) {
          if (c == '\n' && !after_cr) {
            lines += '\r';
          }
          lines += c;
          after_cr = c == '\r';
        }
        taken = end;
        error_code error;
        lines.erase(0, parser.put(asio::buffer(lines), error));
        if (error && error != http::error::need_more) {
          co_return error;
        }
      }
      buffer.consume(taken);
      if (parser.is_header_done()) {
        co_return error_code{};
      }
      if (header_bytes == max_reply_header) {
        co_return http::error::header_limit;
      }
      error_code error;
      const std::size_t received = co_await stream.async_read_some(
          buffer.prepare(boost::beast::read_size(buffer, read_chunk)),
          asio::redirect_error(asio::use_awaitable, error));
      check_deadline();
      buffer.commit(received);
      reply_started_ = reply_started_ || received > 0;
      // The end of the stream counts as Beast's own reads count it.
      if (error == asio::error::eof) {
        if (!parser.got_some()) {
          co_return http::error::end_of_stream;
        }
        error = {};
        parser.put_eof(error);
      }
      if (error) {
        co_return error;
      }
    }
  }

  [[noreturn]] void fail_transfer(const error_code& error) const {
    if (error == http::error::body_limit) {
      throw ReplyTooLarge("Reply from " + shown_url_ + " is larger than " +
                          std::to_string(max_reply_body / (1024 * 1024)) + " MiB");
    }
    if (error == http::error::header_limit) {
      throw ReplyTooLarge("Reply header from " + shown_url_ + " is larger than " +
                          std::to_string(max_reply_header / 1024) + " KiB");
    }
    if (error.category() == asio::error::get_ssl_category()) {
      throw TlsFailure("TLS exchange with " + shown_url_ + " failed: " + error.message());
    }
    throw TransportError("Exchange with " + shown_url_ + " failed: " + cause_text(error));
  }

  HttpRequest request_;
  HttpSettings settings_;
  Url url_;
  std::string shown_url_;
  asio::steady_timer deadline_;
  asio::steady_timer wake_;  // the lookup's result wakes the exchange through it
  tcp::socket socket_;
  std::optional<ssl::context> own_tls_context_;
  ssl::context* context_ = nullptr;      // the TLS context of this exchange's connections
  TlsContexts* tls_contexts_ = nullptr;  // the owner's contexts and sessions, when it has some
  // Declared after the context it uses, so that it is destroyed before it.
  std::optional<ssl::stream<tcp::socket>> tls_stream_;
  std::shared_ptr<LookupPool> lookups_;
  std::optional<ExchangeStop::Entry> stop_entry_;
  std::string peer_;
  // Declared last, so that it is abandoned first: its handler refers to this exchange.
  PendingLookup lookup_;
  bool timed_out_ = false;
  bool stopped_ = false;
  bool reply_started_ = false;  // some of the reply has come
};

}  // namespace

ssl::context make_tls_context(const Verify& verify) {
  ssl::context context = new_tls_context(verify);
  load_trusted_certificates(context, verify);
  return context;
}

ExchangeStop::Entry::Entry(ExchangeStop& owner, std::function<void()> end)
    : owner_(owner), place_(owner.ends_.insert(owner.ends_.end(), std::move(end))) {}

ExchangeStop::Entry::~Entry() {
  owner_.ends_.erase(place_);
}

void ExchangeStop::stop() {
  stopped_ = true;
  // Ending an exchange only closes and cancels: the list stays as it is meanwhile.
  for (const std::function<void()>& end : ends_) {
    end();
  }
}

struct TlsContexts::Entry {
  Verify verify;
  std::unique_ptr<ssl::context> own{};
  std::shared_ptr<CachedContext> cached{};  // instead, with a cache
  ssl::context* context = nullptr;          // one of the two
  std::exception_ptr failure{};
  bool trust_loaded = false;
  // Without a cache: by "host:port" as the URL names them; a handful of peers at most per device,
  // one per member in a fleet.
  std::map<std::string, SessionPtr, std::less<>> sessions{};
};

namespace {

// Whom a session kept without a cache belongs to.
std::string peer_of(const Url& url) {
  return url.host + ':' + std::to_string(url.port);
}

// Whom a session in a cache belongs to: the device at the URL, as written.
std::string device_of(const Url& url) {
  return peer_of(url) + url.target;
}

}  // namespace

TlsContexts::TlsContexts() = default;
TlsContexts::TlsContexts(TlsCache* cache)
    : cache_(cache != nullptr ? &TlsCacheAccess::state(*cache) : nullptr) {}
TlsContexts::TlsContexts(TlsContexts&&) noexcept = default;
TlsContexts& TlsContexts::operator=(TlsContexts&&) noexcept = default;
TlsContexts::~TlsContexts() = default;

const TlsContexts::Entry* TlsContexts::find(const Verify& verify) const {
  const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& candidate) {
    return candidate.verify == verify;
  });
  return entry == entries_.end() ? nullptr : &*entry;
}

TlsContexts::Entry* TlsContexts::find(const Verify& verify) {
  return const_cast<Entry*>(std::as_const(*this).find(verify));
}

ssl::context& TlsContexts::get(const Verify& verify) {
  const Entry* entry = find(verify);
  if (entry == nullptr) {
    Entry made{.verify = verify};
    try {
      if (cache_ != nullptr) {
        // Shared with fleets on other threads: its certificates are loaded before it is used,
        // never while a handshake made with it may be checking a certificate.
        made.cached = cache_->context(verify);
        made.context = &*made.cached->context;
        made.trust_loaded = true;
      } else {
        made.own = std::make_unique<ssl::context>(new_tls_context(verify));
        made.context = made.own.get();
      }
    } catch (const std::exception&) {
      made.failure = std::current_exception();
    }
    entries_.push_back(std::move(made));
    entry = &entries_.back();
  }
  if (entry->failure) {
    std::rethrow_exception(entry->failure);
  }
  return *entry->context;
}

bool TlsContexts::trust_pending(const Verify& verify) const {
  const Entry* entry = find(verify);
  return entry != nullptr && !entry->trust_loaded && !entry->failure;
}

void TlsContexts::load_trust(const Verify& verify) {
  Entry* entry = find(verify);
  if (entry == nullptr) {
    return;
  }
  if (!entry->trust_loaded && !entry->failure) {
    try {
      load_trusted_certificates(*entry->context, verify);
      entry->trust_loaded = true;
    } catch (const std::exception&) {
      entry->failure = std::current_exception();
    }
  }
  if (entry->failure) {
    std::rethrow_exception(entry->failure);
  }
}

void TlsContexts::resume(SSL* tls, const Verify& verify, const Url& url) {
  const Entry* entry = find(verify);
  if (entry == nullptr || entry->context == nullptr) {
    return;
  }
  if (!keep_sessions_) {
    return;
  }
  // A session the peer no longer accepts costs nothing but the full handshake it replaces.
  if (entry->cached) {
    // Taken, so that no other connection uses it meanwhile; `tls` holds its own reference.
    if (const SessionPtr session = cache_->take(*entry->cached, device_of(url))) {
      SSL_set_session(tls, session.get());
    }
    return;
  }
  const auto kept = entry->sessions.find(peer_of(url));
  if (kept != entry->sessions.end()) {
    SSL_set_session(tls, kept->second.get());
  }
}

void TlsContexts::keep(SSL* tls, const Verify& verify, const Url& url) {
  // Called after the whole reply: a TLS 1.3 peer sends its session tickets after the handshake,
  // and reading the reply has taken them in. The connection then closes without close_notify
  // (the request asked for the close), and OpenSSL takes a connection freed without one for a
  // connection cut short, whose session it marks as not resumable. This one ended well: say so.
  SSL_set_shutdown(tls, SSL_get_shutdown(tls) | SSL_SENT_SHUTDOWN);
  if (!keep_sessions_) {
    return;
  }
  SessionPtr session(SSL_get1_session(tls));
  Entry* entry = find(verify);
  if (!session || SSL_SESSION_is_resumable(session.get()) != 1 || entry == nullptr) {
    return;
  }
  if (entry->cached) {
    cache_->keep(*entry->cached, device_of(url), std::move(session));
    return;
  }
  entry->sessions.insert_or_assign(peer_of(url), std::move(session));
}

asio::awaitable<HttpReply> async_perform(HttpRequest request, HttpSettings settings,
                                         TlsContexts* tls) {
  const auto exchange = std::make_shared<Exchange>(co_await asio::this_coro::executor,
                                                   std::move(request), std::move(settings), tls);
  co_return co_await exchange->run();
}

HttpReply perform(const HttpRequest& request, const HttpSettings& settings) {
  return run_to_end(async_perform(request, settings));
}

}  // namespace kavlo::detail
