#pragma once

// Dropping the connection a request came on, for the faults that answer nothing.

namespace httplib {
struct Request;
}

namespace kavlo::sim {

/// Shuts down both directions of the connection that carried `request`, so that the client
/// sees it close with no reply; the HTTP server closes the socket afterwards as usual. Returns
/// false when the connection's socket can't be found.
bool drop_connection(const httplib::Request& request);

}  // namespace kavlo::sim
