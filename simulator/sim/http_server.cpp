#include "sim/http_server.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sim/event_loop.hpp"

namespace kavlo::sim {

HttpServer::HttpServer(ServerLimits limits, SslContextPtr tls)
    : limits_(limits), tls_(std::move(tls)), stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_timeout).count()));
  set_payload_max_length(limits_.max_body);
  set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    Exchange* exchange = current_exchange();
    if (exchange == nullptr) {
      return;
    }
    // A request that httplib refused may not have been read whole: the rest can't be trusted
    // to start a request.
    if (!exchange->handled) {
      exchange->close = true;
    }
    if (exchange->close) {
      response.headers.erase("Keep-Alive");
      response.set_header("Connection", "close");
    }
  });
}

HttpServer::~HttpServer() {
  svr_sock_ = INVALID_SOCKET;  // one of listeners_, if any
}

int HttpServer::bind_and_listen(const std::string& host, int port) {
  if (stop_event_.get() < 0) {
    return -1;
  }
  // SO_REUSEADDR lets a fixed port be bound again at once after a restart. A free port needs
  // none, and with it Linux searches ever longer for one once a few thousand are taken.
  // (httplib's default also sets SO_REUSEPORT, which would let a second server share a taken
  // port unnoticed.)
  set_socket_options([reuse = port != 0](socket_t sock) {
    if (reuse) {
      const int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
  });
  // httplib makes the socket, as it would for itself, and keeps it in svr_sock_; the server
  // keeps it among its listeners instead.
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  const int saved_errno = errno;
  FileDescriptor fd(svr_sock_.exchange(INVALID_SOCKET));
  if (bound <= 0 || fd.get() == INVALID_SOCKET) {
    errno = saved_errno;
    return -1;
  }
  // httplib listens with a backlog of 5: far too short for many clients at once. Listening
  // again only changes the backlog.
  if (::listen(fd.get(), limits_.backlog) != 0 ||
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return -1;
  }
  listeners_.push_back(std::move(fd));
  return bound;
}

bool HttpServer::run() {
  if (listeners_.empty()) {
    return false;
  }
  // httplib ends a streamed reply once svr_sock_ is no socket: it must hold one meanwhile.
  svr_sock_ = listeners_.front().get();
  running_ = true;
  bool ok = false;
  {
    EventLoop loop({listeners_,
                    tls_.get(),
                    timeout_handler_,
                    {limits_, stop_event_.get(), stop_requested_,
                     [this](httplib::Stream& stream, bool last, bool& client_closes, SSL* ssl) {
                       return answer(stream, last, client_closes, ssl);
                     }},
                    [this] { request_stop(); }});
    ok = loop.run();
  }
  running_ = false;
  // Streamed replies, which httplib ends once the listening socket is gone, have ended.
  svr_sock_ = INVALID_SOCKET;
  listeners_.clear();
  return ok;
}

void HttpServer::request_stop() {
  stop_requested_ = true;
  if (stop_event_.get() >= 0) {
    (void)::eventfd_write(stop_event_.get(), 1);
  }
}

bool HttpServer::answer(httplib::Stream& stream, bool last, bool& client_closes, SSL* ssl) {
  return process_request(stream, last, client_closes,
                         [ssl](httplib::Request& request) { request.ssl = ssl; });
}

}  // namespace kavlo::sim
