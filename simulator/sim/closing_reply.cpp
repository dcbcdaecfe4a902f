/*
 * Turns an httplib response into raw HTTP/1.1 bytes that the event loop sends itself, ending with
 * a Content-Length and a close.
 */
#include "sim/closing_reply.hpp"

namespace kavlo::sim {

namespace {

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

}  // namespace

std::string closing_reply(const httplib::Response& response) {
  // A negative status goes out as 500; any status other than 400, 408 or 500 gets the phrase
  // "Error".
  const int status = response.status < 0 ? 500 : response.status;
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    text += name + ": " + value + "\r\n";
  }
  text += "Content-Length: " + std::to_string(response.body.size()) +
          "\r\nConnection: close\r\n\r\n" + response.body;
  return text;
}

}  // namespace kavlo::sim
