#include "sim/http_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kavlo::sim {

namespace {

using Clock = std::chrono::steady_clock;

thread_local Exchange* current = nullptr;

// How long a connection that the server closes may go on sending: what it sent is read and
// dropped meanwhile, so that the close doesn't turn into a reset that destroys the reply.
constexpr std::chrono::milliseconds linger_time{1000};
// Room for the chunk lines of a chunked body, beyond the body itself.
constexpr std::size_t chunk_overhead = 64 * 1024;
constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t accepts_per_round = 64;
constexpr std::size_t reads_per_round = 16;
constexpr std::chrono::milliseconds accept_pause{50};
// How often a write that waits for a slow reader is tried again; see ConnectionStream::write.
constexpr std::chrono::milliseconds write_retry{100};

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

enum class Phase {
  handshake,   // TLS handshake, within the request time from the start
  request,     // (waiting for) a request, within the request time
  idle,        // between requests, within the keep-alive time
  unanswered,  // a request never to be answered, until the client goes
  dripping,    // a reply sent slowly by the loop
  lingering,   // closing: the client's further bytes are dropped
};

struct Connection {
  Connection(int socket, std::size_t from) : fd(socket), listener(from) {}

  FileDescriptor fd;
  std::size_t listener;
  SslPtr ssl;
  bool tls_broken = false;  // no close_notify may be sent
  Phase phase = Phase::request;
  Clock::time_point deadline;
  short events = POLLIN;
  bool peer_closed = false;
  std::string input;  // received, not yet taken from `taken` on
  std::size_t taken = 0;
  std::size_t served = 0;

  // A reply that the loop sends (Phase::dripping): `output` from `sent` on, as far as `due`,
  // which moves on by a byte at each `next_byte`, one `interval` after the one before.
  std::string output;
  std::size_t sent = 0;
  std::size_t due = 0;
  Clock::duration interval{};
  Clock::time_point next_byte;
  std::optional<Clock::time_point> send_blocked_until;  // while the client takes nothing

  [[nodiscard]] std::string_view pending() const { return std::string_view(input).substr(taken); }
  void compact() {
    input.erase(0, taken);
    taken = 0;
  }
};

// The size of the request head at the start of `data`, up to and with its empty line, or npos
// while it hasn't come whole. A request line without CRLF ends the head at once: httplib
// refuses it without reading on.
std::size_t head_size(std::string_view data) {
  const std::size_t first = data.find('\n');
  if (first == std::string_view::npos) {
    return std::string_view::npos;
  }
  if (first == 0 || data[first - 1] != '\r') {
    return first + 1;
  }
  const std::size_t blank = data.find("\n\r\n", first);
  return blank == std::string_view::npos ? blank : blank + 3;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Takes the Range headers out of the head of `size` bytes at the start of the pending input and
// returns its new size. A device document is always sent whole: httplib would otherwise answer
// with the parts asked for, as many as asked for.
std::size_t drop_range_headers(Connection& c, std::size_t size) {
  std::size_t line = c.input.find('\n', c.taken) + 1;
  std::size_t end = c.taken + size;
  while (line < end) {
    const std::size_t next = c.input.find('\n', line) + 1;
    const std::string_view text(c.input.data() + line, next - line);
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(text.substr(0, colon), "range")) {
      c.input.erase(line, next - line);
      end -= next - line;
    } else {
      line = next;
    }
  }
  return end - c.taken;
}

std::string first_line(std::string_view data) {
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return std::string(line);
}

// One non-blocking read: the bytes read, 0 at the end of the stream, or -1 with `wait` set to
// the poll events to wait for (0 on a failure).
ssize_t receive_some(Connection& c, char* buffer, std::size_t size, short& wait) {
  wait = 0;
  if (c.ssl) {
    ERR_clear_error();
    const int n =
        SSL_read(c.ssl.get(), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0) {
      return n;
    }
    switch (SSL_get_error(c.ssl.get(), n)) {
      case SSL_ERROR_WANT_READ:
        wait = POLLIN;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        wait = POLLOUT;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        // Also a client that leaves without close_notify: the end of its stream all the same.
        c.tls_broken = true;
        return 0;
    }
  }
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buffer, size, 0);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = POLLIN;
    }
    return -1;
  }
}

// One non-blocking write; as receive_some.
ssize_t send_some(Connection& c, const char* data, std::size_t size, short& wait) {
  wait = 0;
  if (c.ssl) {
    ERR_clear_error();
    const int n =
        SSL_write(c.ssl.get(), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0) {
      return n;
    }
    switch (SSL_get_error(c.ssl.get(), n)) {
      case SSL_ERROR_WANT_READ:
        wait = POLLIN;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        wait = POLLOUT;
        return -1;
      default:
        c.tls_broken = true;
        return -1;
    }
  }
  for (;;) {
    const ssize_t n = ::send(c.fd.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = POLLOUT;
    }
    return -1;
  }
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

enum class Waited { ready, timed_out, stopped };

// Waits until `fd` is ready for `events`, until `deadline` or until a stop is requested.
Waited wait_until(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready > 0 && fds[1].revents != 0) {
      return Waited::stopped;
    }
    return ready > 0 && fds[0].revents != 0 ? Waited::ready : Waited::timed_out;
  }
}

bool wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  return wait_until(fd, events, stop_fd, deadline) == Waited::ready;
}

void endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return;
  }
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// A connection as httplib reads and writes it, for one request: first the bytes the event loop
// has read, then the socket, with every wait bounded in time and ended by a stop.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, Exchange& exchange, int stop_fd, const ServerLimits& limits,
                   std::size_t head, bool head_whole)
      : c_(c),
        exchange_(exchange),
        stop_fd_(stop_fd),
        write_timeout_(limits.write_timeout),
        budget_(head_whole ? head + limits.max_body + chunk_overhead : head),
        head_whole_(head_whole) {}

  bool is_readable() const override {
    return !c_.pending().empty() || wait_for(c_.fd.get(), POLLIN, stop_fd_, c_.deadline);
  }

  // The waiting is write()'s, which knows whether the client takes anything.
  bool is_writable() const override {
    return !c_.tls_broken && wait_until(c_.fd.get(), 0, stop_fd_, Clock::now()) != Waited::stopped;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (given_ >= budget_) {
      if (!head_whole_) {
        return 0;  // what is beyond a head too large is never read
      }
      exchange_.body_too_large = true;
      return -1;
    }
    if (c_.pending().empty()) {
      if (!head_whole_) {
        return 0;
      }
      const ssize_t got = fill();
      if (got <= 0) {
        return got;
      }
    }
    const std::size_t n = std::min({size, c_.pending().size(), budget_ - given_});
    std::memcpy(ptr, c_.pending().data(), n);
    c_.taken += n;
    given_ += n;
    return static_cast<ssize_t>(n);
  }

  // Each call follows one that made progress: the client has the write timeout to take some
  // of the reply, however long the whole reply takes.
  ssize_t write(const char* ptr, size_t size) override {
    if (exchange_.delivery != Delivery::at_once) {
      // The loop sends it (or nothing) once the handler is done.
      if (exchange_.delivery == Delivery::drip) {
        c_.output.append(ptr, size);
      }
      return static_cast<ssize_t>(size);
    }
    const Clock::time_point deadline = Clock::now() + write_timeout_;
    for (;;) {
      short wait = 0;
      const ssize_t n = send_some(c_, ptr, size, wait);
      if (n > 0 || size == 0) {
        return n;
      }
      const Clock::time_point now = Clock::now();
      if (wait == 0 || now >= deadline) {
        return -1;
      }
      // The kernel reports a socket writable only once a third of its buffer is free, which a
      // slow reader may take longer to free than the timeout: so the write is also tried again
      // now and then, and goes on with whatever room the client has made.
      if (wait_until(c_.fd.get(), wait, stop_fd_, std::min(deadline, now + write_retry)) ==
          Waited::stopped) {
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    endpoint(c_.fd.get(), true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    endpoint(c_.fd.get(), false, ip, port);
  }
  socket_t socket() const override { return c_.fd.get(); }

 private:
  // Reads more from the socket, until the request's deadline.
  ssize_t fill() {
    if (c_.taken > read_size) {
      c_.compact();
    }
    char buffer[read_size];
    for (;;) {
      short wait = 0;
      const ssize_t n = receive_some(c_, buffer, sizeof buffer, wait);
      if (n > 0) {
        c_.input.append(buffer, static_cast<std::size_t>(n));
        return n;
      }
      if (n == 0) {
        c_.peer_closed = true;
        return 0;
      }
      if (wait == 0 || !wait_for(c_.fd.get(), wait, stop_fd_, c_.deadline)) {
        return -1;
      }
    }
  }

  Connection& c_;
  Exchange& exchange_;
  int stop_fd_;
  std::chrono::milliseconds write_timeout_;
  std::size_t budget_;  // bytes httplib may take for this request
  std::size_t given_ = 0;
  bool head_whole_;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

// A small reply written by the event loop itself, which closes the connection after it.
std::string serialize(const httplib::Response& response) {
  const int status = response.status < 0 ? 500 : response.status;
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    text += name + ": " + value + "\r\n";
  }
  text += "Content-Length: " + std::to_string(response.body.size()) +
          "\r\nConnection: close\r\n\r\n" + response.body;
  return text;
}

}  // namespace

Exchange* current_exchange() {
  return current;
}

// The event loop and its workers, for one run().
class HttpServer::Loop {
 public:
  explicit Loop(HttpServer& server)
      : server_(server), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Loop() {
    server_.request_stop();  // ends the workers' waits, should the loop have failed
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool run() {
    if (wake_.get() < 0) {
      return false;
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(server_.limits_.workers, 1); ++i) {
      workers_.emplace_back([this] { work(); });
    }
    std::vector<pollfd> fds;
    while (!server_.stop_requested_.load()) {
      take_returned();
      const Clock::time_point now = Clock::now();
      const bool paused = now < accept_resume_;
      // At the connection limit, a worker that closes one wakes the loop.
      const bool accepting = open_.load() < server_.limits_.max_connections && !paused;
      fds.clear();
      fds.push_back({server_.stop_event_.get(), POLLIN, 0});
      fds.push_back({wake_.get(), POLLIN, 0});
      for (const FileDescriptor& listener : server_.listeners_) {
        fds.push_back({accepting ? listener.get() : -1, POLLIN, 0});
      }
      const std::size_t first_connection = fds.size();
      std::optional<Clock::time_point> next = paused ? std::optional(accept_resume_) : std::nullopt;
      for (const auto& c : connections_) {
        fds.push_back({c->fd.get(), c->events, 0});
        next = next ? std::min(*next, c->deadline) : c->deadline;
      }
      const int ready = ::poll(fds.data(), fds.size(), next ? milliseconds_until(*next) : -1);
      if (ready < 0 && errno != EINTR) {
        return false;
      }
      if (fds[0].revents != 0) {
        break;
      }
      if (fds[1].revents != 0) {
        eventfd_t ignored = 0;
        (void)::eventfd_read(wake_.get(), &ignored);
      }
      // Connections taken in below were not polled: they come after the polled ones.
      const std::size_t polled = connections_.size();
      for (std::size_t i = 2; i < first_connection; ++i) {
        if (fds[i].revents != 0) {
          accept_new(i - 2);
        }
      }
      const Clock::time_point after = Clock::now();
      for (std::size_t i = 0; i < polled; ++i) {
        std::unique_ptr<Connection>& c = connections_[i];
        if (fds[first_connection + i].revents != 0) {
          progress(c);
        }
        if (c && after >= c->deadline) {
          expire(c);
        }
      }
      std::erase(connections_, nullptr);
    }
    return true;
  }

 private:
  // --- on the loop's thread

  void accept_new(std::size_t listener) {
    for (std::size_t i = 0; i < accepts_per_round; ++i) {
      if (open_.load() >= server_.limits_.max_connections) {
        return;
      }
      const int fd = ::accept4(server_.listeners_[listener].get(), nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the listen queue keeps the clients until some are free.
          accept_resume_ = Clock::now() + accept_pause;
        }
        return;
      }
      auto c = std::make_unique<Connection>(fd, listener);
      c->deadline = Clock::now() + server_.limits_.request_timeout;
      if (server_.tls_) {
        c->ssl.reset(SSL_new(server_.tls_.get()));
        if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1) {
          continue;
        }
        SSL_set_accept_state(c->ssl.get());
        SSL_set_mode(c->ssl.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        c->phase = Phase::handshake;
      }
      ++open_;
      connections_.push_back(std::move(c));
      progress(connections_.back());
    }
  }

  void take_returned() {
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard lock(mutex_);
      returned.swap(returned_);
    }
    for (std::unique_ptr<Connection>& c : returned) {
      connections_.push_back(std::move(c));
      // Bytes may wait already: in the socket, or decrypted inside the TLS session.
      progress(connections_.back());
      if (!connections_.back()) {
        connections_.pop_back();
      }
    }
  }

  // Moves the connection on as far as it can go without waiting; resets `c` once it is closed
  // or handed to a worker.
  void progress(std::unique_ptr<Connection>& c) {
    if (c->phase == Phase::lingering) {
      drain(c);
      return;
    }
    if (c->phase == Phase::unanswered || c->phase == Phase::dripping) {
      carry_on(c);
      return;
    }
    if (c->phase == Phase::handshake) {
      ERR_clear_error();
      const int result = SSL_accept(c->ssl.get());
      if (result != 1) {
        const int error = SSL_get_error(c->ssl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          c->events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          return;
        }
        c->tls_broken = true;
        close(c);
        return;
      }
      c->phase = Phase::request;  // the request time goes on from the connection's start
    }
    c->events = POLLIN;
    char buffer[read_size];
    while (c->pending().size() < server_.limits_.max_head && !c->peer_closed) {
      short wait = 0;
      const std::size_t room = server_.limits_.max_head - c->pending().size();
      const ssize_t n = receive_some(*c, buffer, std::min(room, sizeof buffer), wait);
      if (n > 0) {
        if (c->phase == Phase::idle) {
          c->phase = Phase::request;
          c->deadline = Clock::now() + server_.limits_.request_timeout;
        }
        c->input.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        c->peer_closed = true;
      } else if (wait != 0) {
        c->events = wait;
        break;
      } else {
        close(c);
        return;
      }
    }
    if (head_size(c->pending()) != std::string_view::npos ||
        c->pending().size() >= server_.limits_.max_head) {
      dispatch(std::move(c));
    } else if (c->peer_closed) {
      close(c);  // a request cut short: nobody waits for its reply
    }
  }

  void expire(std::unique_ptr<Connection>& c) {
    if (c->phase == Phase::unanswered || c->phase == Phase::dripping) {
      carry_on(c);
      return;
    }
    if (c->phase == Phase::request && !c->pending().empty() && server_.timeout_handler_) {
      httplib::Response response;
      server_.timeout_handler_(c->listener, first_line(c->pending()), response);
      const std::string reply = serialize(response);
      std::size_t sent = 0;
      while (sent < reply.size()) {
        short wait = 0;
        const ssize_t n = send_some(*c, reply.data() + sent, reply.size() - sent, wait);
        if (n <= 0) {
          break;  // best effort: the socket's buffer takes a small reply at once
        }
        sent += static_cast<std::size_t>(n);
      }
      linger(*c);
      c->deadline = Clock::now() + linger_time;
      return;
    }
    close(c);
  }

  // A request left unanswered, or a reply dripping: what the client sends is dropped, and its
  // leaving ends the exchange; a dripping reply sends what is due.
  void carry_on(std::unique_ptr<Connection>& c) {
    const bool gone = c->peer_closed || !still_there(*c);
    if (c->phase == Phase::unanswered) {
      if (gone) {
        close(c);
        return;
      }
      c->events = POLLIN;
      c->deadline = Clock::time_point::max();
      return;
    }
    // A client may shut down only its sending side: the reply goes on until a write fails.
    c->peer_closed = gone;
    const Clock::time_point now = Clock::now();
    if (now >= c->next_byte && c->due < c->output.size()) {
      ++c->due;
      c->next_byte = now + c->interval;
    }
    while (c->sent < c->due) {
      short wait = 0;
      const ssize_t n = send_some(*c, c->output.data() + c->sent, c->due - c->sent, wait);
      if (n > 0) {
        c->sent += static_cast<std::size_t>(n);
        c->send_blocked_until.reset();
        continue;
      }
      if (wait == 0 || (c->send_blocked_until && now >= *c->send_blocked_until)) {
        close(c);  // the client is gone, or has taken nothing for the write timeout
        return;
      }
      if (!c->send_blocked_until) {
        c->send_blocked_until = now + server_.limits_.write_timeout;
      }
      c->events = static_cast<short>((c->peer_closed ? 0 : POLLIN) | wait);
      c->deadline = std::min(c->next_byte, *c->send_blocked_until);
      return;
    }
    if (c->sent == c->output.size()) {
      c->output = std::string();
      linger(*c);
      c->deadline = now + linger_time;
      return;
    }
    c->events = c->peer_closed ? 0 : POLLIN;
    c->deadline = c->next_byte;
  }

  // Reads and drops what the client has sent; false once it has closed its side, or the
  // connection has failed.
  static bool still_there(Connection& c) {
    char buffer[read_size];
    for (std::size_t i = 0; i < reads_per_round; ++i) {
      short wait = 0;
      const ssize_t n = receive_some(c, buffer, sizeof buffer, wait);
      if (n <= 0) {
        return n < 0 && wait != 0;
      }
    }
    return true;
  }

  void drain(std::unique_ptr<Connection>& c) {
    char buffer[read_size];
    for (;;) {
      const ssize_t n = ::recv(c->fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c->events = POLLIN;
        return;
      }
      close(c);
      return;
    }
  }

  void close(std::unique_ptr<Connection>& c) {
    c.reset();
    --open_;
  }

  // --- between the loop and the workers

  void dispatch(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(c));
    }
    work_ready_.notify_one();
  }

  void hand_back(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        --open_;
        return;
      }
      returned_.push_back(std::move(c));
    }
    (void)::eventfd_write(wake_.get(), 1);
  }

  // --- on the workers

  void work() {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        if (stopping_) {
          return;
        }
        c = std::move(work_.front());
        work_.pop_front();
      }
      serve(std::move(c));
    }
  }

  // Answers the requests that have come whole on `c`, in order, then hands it back to the loop.
  void serve(std::unique_ptr<Connection> c) {
    const ServerLimits& limits = server_.limits_;
    for (;;) {
      std::size_t head = head_size(c->pending());
      const bool whole = head != std::string_view::npos;
      head = whole ? drop_range_headers(*c, head) : c->pending().size();
      Exchange exchange{first_line(c->pending()), c->listener};
      exchange.head_too_large = !whole;
      const bool last = !whole || c->served + 1 >= limits.max_requests_per_connection ||
                        server_.stop_requested_.load();
      bool client_closes = false;
      bool written = false;
      {
        ConnectionStream stream(*c, exchange, server_.stop_event_.get(), limits, head, whole);
        current = &exchange;
        try {
          written = server_.answer(stream, last, client_closes, c->ssl.get());
        } catch (...) {
          // httplib catches what the route handlers throw, not what its error and
          // post-routing handlers do: that ends this connection, not the program.
          written = false;
        }
        current = nullptr;
      }
      ++c->served;
      if (!written || c->tls_broken) {
        closed_by_worker();
        return;  // the client is gone, or its reply could not be sent
      }
      if (exchange.delivery != Delivery::at_once) {
        hand_back(slow_reply(std::move(c), exchange));
        return;
      }
      if (last || client_closes || exchange.close || server_.stop_requested_.load()) {
        linger(*c);
        c->deadline = Clock::now() + linger_time;
        hand_back(std::move(c));
        return;
      }
      c->compact();
      if (head_size(c->pending()) != std::string_view::npos) {
        c->deadline = Clock::now() + limits.request_timeout;
        continue;  // a pipelined request, answered after the one before it
      }
      if (c->peer_closed) {
        closed_by_worker();
        return;
      }
      c->phase = c->pending().empty() ? Phase::idle : Phase::request;
      c->deadline = Clock::now() +
                    (c->phase == Phase::idle ? limits.keep_alive_timeout : limits.request_timeout);
      hand_back(std::move(c));
      return;
    }
  }

  // Makes `c` the loop's to finish as the exchange's delivery says.
  static std::unique_ptr<Connection> slow_reply(std::unique_ptr<Connection> c,
                                                const Exchange& exchange) {
    c->input.clear();  // nothing more on this connection is answered
    c->taken = 0;
    if (exchange.delivery == Delivery::never) {
      c->phase = Phase::unanswered;
      c->output.clear();
      c->events = POLLIN;
      c->deadline = Clock::time_point::max();
      return c;
    }
    c->phase = Phase::dripping;
    const std::size_t head_end = c->output.find("\r\n\r\n");
    c->due = head_end == std::string::npos ? c->output.size()
                                           : std::min(head_end + 4 + 1, c->output.size());
    c->sent = 0;
    c->interval = std::chrono::duration_cast<Clock::duration>(exchange.drip_interval);
    c->next_byte = Clock::now() + c->interval;
    c->deadline = Clock::now();
    return c;
  }

  void closed_by_worker() {
    --open_;
    (void)::eventfd_write(wake_.get(), 1);
  }

  // --- on either

  static void linger(Connection& c) {
    if (c.ssl && !c.tls_broken) {
      ERR_clear_error();
      (void)SSL_shutdown(c.ssl.get());  // close_notify, best effort
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::lingering;
    c.events = POLLIN;
  }

  HttpServer& server_;
  FileDescriptor wake_;  // connections handed back
  std::vector<std::unique_ptr<Connection>> connections_;
  Clock::time_point accept_resume_{};
  std::atomic<std::size_t> open_{0};

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::unique_ptr<Connection>> work_;
  std::vector<std::unique_ptr<Connection>> returned_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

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
    Loop loop(*this);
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
