#include "exporter/http_front.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace kavlo::exporter {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection that the front closes may go on sending: what it sent is read and
// dropped meanwhile, so that the close doesn't turn into a reset that destroys the reply.
constexpr std::chrono::milliseconds linger_time{1000};
// Room for the chunk lines of a chunked body, beyond the body itself.
constexpr std::size_t chunk_overhead = 4 * 1024;
constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t accepts_per_round = 64;
constexpr std::chrono::milliseconds accept_pause{50};

enum class Phase {
  request,    // (waiting for) a request, within the request time
  idle,       // between requests, within the keep-alive time
  lingering,  // closing: the client's further bytes are dropped
};

struct Connection {
  explicit Connection(int socket) : fd(socket) {}

  Descriptor fd;
  Phase phase = Phase::request;
  Clock::time_point deadline;
  bool peer_closed = false;
  std::string input;  // received, not yet taken from `taken` on
  std::size_t taken = 0;
  std::size_t served = 0;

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

enum class Head { incomplete, whole, too_large };

// The length of the longest header line of `head`, its CRLF included: httplib refuses a longer
// one than it was built for with a bare 400, so the front refuses it first, as a head too large.
std::size_t longest_header_line(std::string_view head) {
  std::size_t longest = 0;
  std::size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const std::size_t end = head.find('\n', start + 1);
    const std::size_t stop = end == std::string_view::npos ? head.size() : end + 1;
    longest = std::max(longest, stop - (start + 1));
    start = end;
  }
  return longest;
}

// Whether the pending input starts with a head that may go to httplib; `size` is its size.
Head examine_head(std::string_view data, const FrontLimits& limits, std::size_t& size) {
  size = head_size(data);
  if (size == std::string_view::npos) {
    return data.size() >= limits.max_head ? Head::too_large : Head::incomplete;
  }
  const std::string_view head = data.substr(0, size);
  // Lines besides the request line and the empty one that ends the head.
  const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  return size > limits.max_head || lines > limits.max_header_lines + 2 ||
                 longest_header_line(head) > limits.max_header_line
             ? Head::too_large
             : Head::whole;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Puts the target of the request line at the start of the pending input in origin form; the
// head's new size.
std::size_t rewrite_target(Connection& c, std::size_t size) {
  const std::size_t line_end = c.input.find('\n', c.taken);
  const std::size_t start = c.input.find(' ', c.taken);
  if (start == std::string::npos || start > line_end) {
    return size;
  }
  const std::size_t end = c.input.find(' ', start + 1);
  if (end == std::string::npos || end > line_end) {
    return size;
  }
  const std::string target = c.input.substr(start + 1, end - start - 1);
  const std::string rewritten = origin_form(target);
  if (rewritten == target) {
    return size;
  }
  c.input.replace(start + 1, target.size(), rewritten);
  return size - target.size() + rewritten.size();
}

// A request without Content-Length or Transfer-Encoding has no body, yet httplib reads the body of
// such a POST until the connection ends, as a response's: `curl -X POST` would wait out the
// request's time and get 400. Such a head at the start of the pending input gets
// "Content-Length: 0"; the head's new size.
std::size_t declare_empty_body(Connection& c, std::size_t size) {
  const std::string_view head = c.pending().substr(0, size);
  if (!head.ends_with("\r\n\r\n")) {
    return size;  // a request line without CRLF, which httplib refuses as it is
  }
  for (std::size_t start = head.find('\n'); start != std::string_view::npos;
       start = head.find('\n', start + 1)) {
    const std::string_view line = head.substr(start + 1);
    if (starts_with_ignoring_case(line, "content-length:") ||
        starts_with_ignoring_case(line, "transfer-encoding:")) {
      return size;
    }
  }
  constexpr std::string_view empty_body = "Content-Length: 0\r\n";
  c.input.insert(c.taken + size - 2, empty_body);
  return size + empty_body.size();
}

// One non-blocking read: the bytes read, 0 at the end of the stream, or -1 with `again` set when
// nothing is there yet.
ssize_t receive_some(Connection& c, char* buffer, std::size_t size, bool& again) {
  again = false;
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buffer, size, 0);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    again = errno == EAGAIN || errno == EWOULDBLOCK;
    return -1;
  }
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Waits until `fd` is ready for `events`; false at `deadline` or once a stop is requested.
bool wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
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

// A connection as httplib reads and writes it, for one request: first the head the event loop
// has read, then the socket for a body, with every wait bounded in time and ended by a stop.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, int stop_fd, const FrontLimits& limits, std::size_t head)
      : c_(c),
        stop_fd_(stop_fd),
        write_timeout_(limits.write_timeout),
        budget_(head + limits.max_body + chunk_overhead) {}

  bool is_readable() const override {
    return !c_.pending().empty() || wait_for(c_.fd.get(), POLLIN, stop_fd_, c_.deadline);
  }

  bool is_writable() const override {
    return wait_for(c_.fd.get(), POLLOUT, stop_fd_, Clock::now() + write_timeout_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (given_ >= budget_) {
      return -1;
    }
    if (c_.pending().empty()) {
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

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(c_.fd.get(), ptr, size, MSG_NOSIGNAL);
      if (n >= 0) {
        return n;
      }
      if (errno == EINTR) {
        continue;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
          !wait_for(c_.fd.get(), POLLOUT, stop_fd_, Clock::now() + write_timeout_)) {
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
      bool again = false;
      const ssize_t n = receive_some(c_, buffer, sizeof buffer, again);
      if (n > 0) {
        c_.input.append(buffer, static_cast<std::size_t>(n));
        return n;
      }
      if (n == 0) {
        c_.peer_closed = true;
        return 0;
      }
      if (!again || !wait_for(c_.fd.get(), POLLIN, stop_fd_, c_.deadline)) {
        return -1;
      }
    }
  }

  Connection& c_;
  int stop_fd_;
  std::chrono::milliseconds write_timeout_;
  std::size_t budget_;  // bytes httplib may take for this request
  std::size_t given_ = 0;
};

// A small reply that the event loop writes itself before it closes the connection.
std::string refusal(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace

std::string origin_form(const std::string& target) {
  std::size_t authority = 0;
  if (starts_with_ignoring_case(target, "http://")) {
    authority = 7;
  } else if (starts_with_ignoring_case(target, "https://")) {
    authority = 8;
  } else {
    return target;
  }
  const std::size_t path = target.find_first_of("/?#", authority);
  if (path == std::string::npos) {
    return "/";
  }
  if (target[path] == '/') {
    return target.substr(path);
  }
  // Appended: "/" + text makes GCC 12 warn (-Wrestrict) of an overlap that can't happen.
  return std::string("/").append(target, path);
}

// The event loop and its workers, for one run().
class HttpFront::Loop {
 public:
  explicit Loop(HttpFront& front)
      : front_(front), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Loop() {
    front_.request_stop();  // ends the workers' waits, should the loop have failed
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      for (Idle* worker : idle_) {
        worker->wake.notify_one();
      }
    }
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
    for (std::size_t i = 0; i < std::max<std::size_t>(front_.limits_.workers, 1); ++i) {
      workers_.emplace_back([this] { work(); });
    }
    std::vector<pollfd> fds;
    while (!front_.stop_requested_.load()) {
      take_returned();
      const Clock::time_point now = Clock::now();
      const bool paused = now < accept_resume_;
      // At the connection limit, a worker that closes one wakes the loop.
      const bool accepting = open_.load() < front_.limits_.max_connections && !paused;
      fds.clear();
      fds.push_back({front_.stop_event_.get(), POLLIN, 0});
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({accepting ? front_.listener_.get() : -1, POLLIN, 0});
      constexpr std::size_t first_connection = 3;
      std::optional<Clock::time_point> next = paused ? std::optional(accept_resume_) : std::nullopt;
      for (const auto& c : connections_) {
        fds.push_back({c->fd.get(), POLLIN, 0});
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
      if (fds[2].revents != 0) {
        accept_new();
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

  void accept_new() {
    for (std::size_t i = 0; i < accepts_per_round; ++i) {
      if (open_.load() >= front_.limits_.max_connections) {
        return;
      }
      const int fd =
          ::accept4(front_.listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the listen queue keeps the clients until some are free.
          accept_resume_ = Clock::now() + accept_pause;
        }
        return;
      }
      // A reply's head and body are written apart: with Nagle's algorithm, the body of a reply
      // on a kept-alive connection would wait some 40 ms for the client's delayed ACK.
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto c = std::make_unique<Connection>(fd);
      c->deadline = Clock::now() + front_.limits_.request_timeout;
      ++open_;
      connections_.push_back(std::move(c));
      progress(connections_.back());
    }
  }

  void take_returned() {
    std::vector<std::unique_ptr<Connection>> returned;
    {
      const std::lock_guard lock(mutex_);
      returned.swap(returned_);
    }
    for (std::unique_ptr<Connection>& c : returned) {
      connections_.push_back(std::move(c));
      progress(connections_.back());  // bytes may wait already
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
    const FrontLimits& limits = front_.limits_;
    char buffer[read_size];
    // One byte beyond the largest head tells a head too large from one that fits exactly.
    while (c->pending().size() <= limits.max_head && !c->peer_closed) {
      bool again = false;
      const std::size_t room = limits.max_head + 1 - c->pending().size();
      const ssize_t n = receive_some(*c, buffer, std::min(room, sizeof buffer), again);
      if (n > 0) {
        if (c->phase == Phase::idle) {
          c->phase = Phase::request;
          c->deadline = Clock::now() + limits.request_timeout;
        }
        c->input.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        c->peer_closed = true;
      } else if (again) {
        break;
      } else {
        close(c);
        return;
      }
    }
    std::size_t size = 0;
    switch (examine_head(c->pending(), limits, size)) {
      case Head::whole:
        dispatch(std::move(c));
        return;
      case Head::too_large:
        refuse(c, refusal(431, "Request Header Fields Too Large",
                          "The request's head is too large\n"));
        return;
      case Head::incomplete:
        if (c->peer_closed) {
          close(c);  // a request cut short: nobody waits for its reply
        }
        return;
    }
  }

  void expire(std::unique_ptr<Connection>& c) {
    if (c->phase == Phase::request && !c->pending().empty()) {
      refuse(c, refusal(408, "Request Timeout", "The request did not come whole in time\n"));
      return;
    }
    close(c);
  }

  // Sends `reply` best effort (the socket's buffer takes a small one at once), then lingers.
  void refuse(std::unique_ptr<Connection>& c, const std::string& reply) {
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(c->fd.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    c->input.clear();
    c->taken = 0;
    linger(*c);
    c->deadline = Clock::now() + linger_time;
  }

  void drain(std::unique_ptr<Connection>& c) {
    char buffer[read_size];
    for (;;) {
      const ssize_t n = ::recv(c->fd.get(), buffer, sizeof buffer, 0);
      if (n > 0 || (n < 0 && errno == EINTR)) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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

  // The worker that became idle last takes the connection: scrapes one after the other stay on
  // one thread, and so do its caches (each thread that allocates keeps some memory of its own).
  void dispatch(std::unique_ptr<Connection> c) {
    const std::lock_guard lock(mutex_);
    if (idle_.empty()) {
      work_.push_back(std::move(c));
      return;
    }
    Idle* worker = idle_.back();
    idle_.pop_back();
    worker->given = std::move(c);
    worker->wake.notify_one();
  }

  void hand_back(std::unique_ptr<Connection> c) {
    {
      const std::lock_guard lock(mutex_);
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
    Idle self;
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock lock(mutex_);
        if (!stopping_ && !work_.empty()) {
          c = std::move(work_.front());
          work_.pop_front();
        } else {
          idle_.push_back(&self);
          self.wake.wait(lock, [&] { return stopping_ || self.given != nullptr; });
          if (stopping_) {
            std::erase(idle_, &self);
            return;
          }
          c = std::move(self.given);
        }
      }
      serve(std::move(c));
    }
  }

  // Answers the requests that have come whole on `c`, in order, then hands it back to the loop.
  void serve(std::unique_ptr<Connection> c) {
    const FrontLimits& limits = front_.limits_;
    for (;;) {
      std::size_t head = 0;
      (void)examine_head(c->pending(), limits, head);
      head = rewrite_target(*c, head);
      head = declare_empty_body(*c, head);
      const bool last =
          c->served + 1 >= limits.max_requests_per_connection || front_.stop_requested_.load();
      bool client_closes = false;
      bool written = false;
      {
        ConnectionStream stream(*c, front_.stop_event_.get(), limits, head);
        try {
          written = front_.answer(stream, last, client_closes);
        } catch (...) {
          // httplib catches what the route handlers throw, not what its error handlers do:
          // that ends this connection, not the program.
          written = false;
        }
      }
      ++c->served;
      if (!written) {
        closed_by_worker();
        return;  // the client is gone, or its reply could not be sent
      }
      if (last || client_closes || front_.stop_requested_.load()) {
        linger(*c);
        c->deadline = Clock::now() + linger_time;
        hand_back(std::move(c));
        return;
      }
      c->compact();
      if (examine_head(c->pending(), limits, head) == Head::whole) {
        c->deadline = Clock::now() + limits.request_timeout;
        continue;  // a pipelined request, answered after the one before it
      }
      if (c->peer_closed && c->pending().empty()) {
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

  void closed_by_worker() {
    --open_;
    (void)::eventfd_write(wake_.get(), 1);
  }

  // --- on either

  static void linger(Connection& c) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::lingering;
  }

  HttpFront& front_;
  Descriptor wake_;  // connections handed back
  std::vector<std::unique_ptr<Connection>> connections_;
  Clock::time_point accept_resume_{};
  std::atomic<std::size_t> open_{0};

  std::mutex mutex_;
  // A worker waiting for a connection, which dispatch() hands it directly.
  struct Idle {
    std::condition_variable wake;
    std::unique_ptr<Connection> given;
  };
  std::vector<Idle*> idle_;                       // the one idle longest first
  std::deque<std::unique_ptr<Connection>> work_;  // connections that found no idle worker
  std::vector<std::unique_ptr<Connection>> returned_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

HttpFront::HttpFront(FrontLimits limits)
    : limits_(limits), stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_timeout).count()));
  set_payload_max_length(limits_.max_body);
}

HttpFront::~HttpFront() {
  svr_sock_ = INVALID_SOCKET;  // listener_'s, if any
}

int HttpFront::bind_and_listen(const std::string& host, int port) {
  if (stop_event_.get() < 0) {
    return -1;
  }
  // httplib makes the socket, as it would for itself, and keeps it in svr_sock_; the front
  // keeps it instead.
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  Descriptor fd(svr_sock_.exchange(INVALID_SOCKET));
  if (bound <= 0 || fd.get() == INVALID_SOCKET) {
    return -1;
  }
  // httplib listens with a backlog of 5: far too short for many clients at once. Listening
  // again only changes the backlog.
  if (::listen(fd.get(), limits_.backlog) != 0 ||
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return -1;
  }
  listener_ = std::move(fd);
  return bound;
}

bool HttpFront::run() {
  if (listener_.get() < 0) {
    return false;
  }
  // httplib ends a streamed reply once svr_sock_ is no socket: it must hold one meanwhile.
  svr_sock_ = listener_.get();
  bool ok = false;
  {
    Loop loop(*this);
    ok = loop.run();
  }
  svr_sock_ = INVALID_SOCKET;
  listener_ = Descriptor();
  return ok;
}

void HttpFront::request_stop() {
  stop_requested_ = true;
  if (stop_event_.get() >= 0) {
    (void)::eventfd_write(stop_event_.get(), 1);
  }
}

bool HttpFront::answer(httplib::Stream& stream, bool last, bool& client_closes) {
  return process_request(stream, last, client_closes, [](httplib::Request&) {});
}

}  // namespace kavlo::exporter
