#include "sim/http_server.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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

std::size_t HttpServer::loop_count() const {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::min(cores, max_loops);
}

bool HttpServer::run() {
  if (listeners_.empty()) {
    return false;
  }
  // httplib ends a streamed reply once svr_sock_ is no socket: it must hold one meanwhile.
  svr_sock_ = listeners_.front().get();
  const std::size_t loops = loop_count();
  WorkerPool workers;
  // Listeners dealt out in turn, so that neighbouring devices, which a group asks at once, are on
  // different loops; each loop's share of the connections goes with its share of the listeners.
  std::vector<std::unique_ptr<EventLoop>> event_loops;
  for (std::size_t i = 0; i < loops; ++i) {
    const std::size_t own = (listeners_.size() - i + loops - 1) / loops;
    const std::size_t connections = std::max<std::size_t>(
        1, (limits_.max_connections * own + listeners_.size() - 1) / listeners_.size());
    event_loops.push_back(std::make_unique<EventLoop>(
        EventLoop::Setup{listeners_,
                         i,
                         loops,
                         connections,
                         workers,
                         tls_.get(),
                         timeout_handler_,
                         {limits_, stop_event_.get(), stop_requested_,
                          [this](httplib::Stream& stream, bool last, bool& client_closes,
                                 SSL* ssl) { return answer(stream, last, client_closes, ssl); }},
                         [this] { request_stop(); }}));
  }
  const Answering answering{limits_, stop_event_.get(), stop_requested_,
                            [this](httplib::Stream& stream, bool last, bool& client_closes,
                                   SSL* ssl) { return answer(stream, last, client_closes, ssl); }};
  workers.start(limits_.workers,
                [&answering](Connection& c) { return answer_requests(c, answering); });
  running_ = true;
  std::atomic<bool> ok{true};
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops; ++i) {
      threads.emplace_back([&, i] {
        if (!event_loops[i]->run()) {
          ok = false;
          request_stop();
        }
      });
    }
    if (!event_loops.front()->run()) {
      ok = false;
      request_stop();
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    // The workers end before the loops they hand connections back to.
    request_stop();
    workers.stop();
    event_loops.clear();
  }
  running_ = false;
  // Streamed replies, which httplib ends once the listening socket is gone, have ended.
  svr_sock_ = INVALID_SOCKET;
  listeners_.clear();
  return ok.load();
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
