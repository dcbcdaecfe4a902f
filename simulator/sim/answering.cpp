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

}  // namespace

bool answer_requests(Connection& c, const Answering& server) {
  const ServerLimits& limits = server.limits;
  for (;;) {
    std::size_t head = head_size(c.pending());
    const bool whole = head != std::string_view::npos;
    head = whole ? drop_range_headers(c.input, c.taken, head) : c.pending().size();
    Exchange exchange{first_line(c.pending()), c.listener};
    exchange.head_too_large = !whole;
    const bool last = !whole || c.served + 1 >= limits.max_requests_per_connection ||
                      server.stop_requested.load();
    bool client_closes = false;
    bool written = false;
    {
      ConnectionStream stream(c, exchange, server.stop_fd, limits, head, whole);
      const CurrentExchange current(exchange);
      try {
        written = server.answer(stream, last, client_closes, c.socket.ssl());
      } catch (...) {
        // httplib catches what the route handlers throw, not what its error and post-routing
        // handlers do: that ends this connection, not the program.
        written = false;
      }
    }
    ++c.served;
    if (!written || c.socket.tls_broken()) {
      return false;  // the client is gone, or its reply could not be sent
    }
    if (exchange.delivery != Delivery::at_once) {
      slow_reply(c, exchange);
      return true;
    }
    if (last || client_closes || exchange.close || server.stop_requested.load()) {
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
