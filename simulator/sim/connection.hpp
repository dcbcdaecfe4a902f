#pragma once

// What the faults do to the connection a request came on: drop it, leave the request
// unanswered, or have the reply sent slowly.

#include <chrono>

namespace httplib {
struct Request;
}

namespace kavlo::sim {

/// Leaves the request being answered on the calling thread without a reply. Its connection
/// holds no thread meanwhile, and closes once the client closes it or the server stops. False
/// outside of the HTTP server's handlers.
bool leave_unanswered();

/// Has the reply being made on the calling thread sent slowly, its head and the body's first
/// byte at once and then a byte each `interval`, by the server's event loop: no thread waits
/// meanwhile. The connection closes after it. False outside of the HTTP server's handlers.
bool drip_reply(std::chrono::duration<double> interval);

/// Shuts down both directions of the connection that carried `request`, so that the client
/// sees it close with no reply; the HTTP server closes the socket afterwards as usual. Returns
/// false when the connection's socket can't be found.
bool drop_connection(const httplib::Request& request);

}  // namespace kavlo::sim
