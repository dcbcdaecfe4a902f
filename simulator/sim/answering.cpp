#include "sim/answering.hpp"

#include <algorithm>
#include <string>

#include "sim/exchange.hpp"
#include "sim/httplib_stream.hpp"
#include "sim/request_head.hpp"

namespace kavlo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Makes `c` the loop's to finish as the exchange's delivery says.
void slow_reply(Connection& c, const Exchange& exchange) {
  c.input.clear();  // nothing more on this connection is answered
  c.taken = 0;
  if (exchange.delivery == Delivery::never) {
    c.phase = Phase::unanswered;
    c.output.clear();
    c.events = POLLIN;
    c.deadline = Clock::time_point::max();
    return;
  }
  c.phase = Phase::dripping;
  const std::size_t head_end = c.output.find("\r\n\r\n");
  c.due =
      head_end == std::string::npos ? c.output.size() : std::min(head_end + 4 + 1, c.output.size());
  c.sent = 0;
  c.interval = std::chrono::duration_cast<Clock::duration>(exchange.drip_interval);
  c.next_byte = Clock::now() + c.interval;
  c.deadline = Clock::now();
}

// One request answered: what the handlers made of it, and how the connection goes on.
struct Answered {
  Exchange exchange;
  bool last = false;           // the connection closes after it
  bool client_closes = false;  // the client asked for the close
  bool written = false;        // a reply was sent
};

// Answers the request at the start of what `c` has received, as far as it has come.
Answered answer_one(Connection& c, const Answering& server) {
  const ServerLimits& limits = server.limits;
  std::size_t head = head_size(c.pending());
  const bool whole = head != std::string_view::npos;
  head = whole ? drop_range_headers(c.input, c.taken, head) : c.pending().size();
  Answered answered{.exchange = {first_line(c.pending()), c.listener}};
  Exchange& exchange = answered.exchange;
  exchange.head_too_large = !whole;
  answered.last =
      !whole || c.served + 1 >= limits.max_requests_per_connection || server.stop_requested.load();
  ConnectionStream stream(c, exchange, server.stop_fd, limits, head, whole);
  const CurrentExchange current(exchange);
  try {
    answered.written = server.answer(stream, answered.last, answered.client_closes, c.socket.ssl());
  } catch (...) {
    // httplib catches what the route handlers throw, not what its error and post-routing
    // handlers do: that ends this connection, not the program.
    answered.written = false;
  }
  return answered;
}

}  // namespace

bool answer_requests(Connection& c, const Answering& server) {
  const ServerLimits& limits = server.limits;
  for (;;) {
    const Answered answered = answer_one(c, server);
    const Exchange& exchange = answered.exchange;
    ++c.served;
    if (!answered.written || c.socket.tls_broken()) {
      return false;  // the client is gone, or its reply could not be sent
    }
    if (exchange.delivery != Delivery::at_once) {
      slow_reply(c, exchange);
      return true;
    }
    if (answered.last || answered.client_closes || exchange.close || server.stop_requested.load()) {
      c.linger(Clock::now());
      return true;
    }
    c.compact();
    if (head_size(c.pending()) != std::string_view::npos) {
      c.deadline = Clock::now() + limits.request_timeout;
      continue;  // a pipelined request, answered after the one before it
    }
    if (c.peer_closed) {
      return false;
    }
    c.phase = c.pending().empty() ? Phase::idle : Phase::request;
    c.deadline = Clock::now() +
                 (c.phase == Phase::idle ? limits.keep_alive_timeout : limits.request_timeout);
    return true;
  }
}

}  // namespace kavlo::sim
