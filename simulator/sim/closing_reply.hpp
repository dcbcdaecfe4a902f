#pragma once

// A small reply written by the event loop itself, not by httplib.

#include <httplib.h>

#include <string>

namespace kavlo::sim {

/// `response` as bytes to send: its status (500 if it has none), its headers, a Content-Length
/// and "Connection: close", for the connection closes after it.
[[nodiscard]] std::string closing_reply(const httplib::Response& response);

}  // namespace kavlo::sim
