/*
 * Turns each HTTP request for the simulated device into a JSON reply and a RequestRecord. screen()
 * runs after the head is read and refuses bad framing or answers bodiless requests early. refuse()
 * and answer_timeout() give httplib's own errors the device's JSON form. handle() routes to a 404,
 * the configured fault, or the device model. Every path ends in note(), which stamps the device
 * index and a monotonic time before recording. Error bodies hold "Error" and, when given,
 * "Detail".
 */
#include "sim/handlers.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "sim/connection.hpp"
#include "sim/control.hpp"
#include "sim/errors.hpp"

namespace kavlo::sim {

namespace {

constexpr const char* json_type = "application/json";

// Returns the status so callers can store it in the record in the same expression.
int reply(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
  response.status = status;
  response.set_content(body.dump(), json_type);
  return status;
}

int error_reply(httplib::Response& response, int status, const std::string& error,
                const std::optional<std::string>& detail = std::nullopt) {
  // ordered_json keeps "Error" ahead of "Detail" in the dumped text.
  nlohmann::ordered_json body = {{"Error", error}};
  if (detail) {
    body["Detail"] = *detail;
  }
  return reply(response, status, body);
}

// The "Error" of a reply that the HTTP layer makes.
const char* error_text(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 408:
      return "Request timeout";
    case 411:
      return "Length required";
    case 413:
      return "Request too large";
    case 414:
      return "Request target too long";
    case 415:
      return "Unsupported content encoding";
    case 431:
      return "Request header fields too large";
    case 500:
      return "Internal error";
    default:
      return "Request refused";
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator std::equal yields false when the lengths differ. Converting to unsigned char
  // keeps tolower defined for bytes above 127.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The body length that the Content-Length headers give, all the same and all digits; absent
// when they don't.
std::optional<std::uint64_t> content_length(const httplib::Request& request) {
  std::optional<std::uint64_t> length;
  const auto [begin, end] = request.headers.equal_range("Content-Length");
  for (auto it = begin; it != end; ++it) {
    const std::string& text = it->second;
    std::uint64_t value = 0;
    // from_chars accepts neither a sign nor spaces, and overflow sets an error. So "12" twice
    // gives 12, while "12" with "13", "+5", "5x" or "" gives nullopt.
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || stop != text.data() + text.size() ||
        (length && *length != value)) {
      return std::nullopt;
    }
    length = value;
  }
  return length;
}

// The method and target of a request line as received, for a request that httplib didn't parse.
std::pair<std::string, std::string> method_and_target(std::string_view line) {
  // "POST /x HTTP/1.1" gives {"POST", "/x"}. "GET /a" gives {"GET", "/a"}, because find returns
  // npos and substr keeps the rest. A line without a space gives the whole line and an empty
  // target.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return {std::string(line), ""};
  }
  std::string_view rest = line.substr(space + 1);
  return {std::string(line.substr(0, space)), std::string(rest.substr(0, rest.find(' ')))};
}

// Closes the connection; should its socket not be found, the client gets to know with a 500.
void drop(const httplib::Request& request, httplib::Response& response) {
  if (!drop_connection(request)) {
    error_reply(response, 500, "Simulated fault", "the connection could not be dropped");
  }
}

}  // namespace

DeviceService::DeviceService(std::string path, DeviceModel& model, const UserTable& users,
                             std::optional<Fault> fault, RequestRecorder& recorder,
                             const StopSignal& stop, std::size_t max_body,
                             std::optional<std::size_t> device)
    : path_(std::move(path)),
      max_body_(max_body),
      model_(model),
      users_(users),
      fault_(std::move(fault)),
      recorder_(recorder),
      stop_(stop),
      device_(device) {}

void DeviceService::note(RequestRecord record) {
  // The record is taken by value, so the caller's copy keeps no device or time.
  record.device = device_;
  // steady_clock is CLOCK_MONOTONIC on Linux: one clock for every simulator of the machine.
  record.time =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  recorder_.record(record);
}

void DeviceService::handle(const httplib::Request& request, httplib::Response& response) {
  const std::string authorization = request.get_header_value("Authorization");
  // Credentials are checked before routing, so even 404 and fault records carry the user's name.
  const AuthResult auth = users_.authenticate(authorization);
  RequestRecord record{request.method, request.target, auth.name, std::nullopt, request.body};

  // The comparison uses request.path, without the query string, and must match exactly; the record
  // keeps the full target.
  if (request.path != path_) {
    record.status = error_reply(response, 404, "Not found");
  } else if (fault_ && fault_->applies_to(request.method)) {
    answer_fault(request, response, record);  // records the request itself
    return;
  } else {
    record.status = answer_device(request, response, auth);
  }
  note(record);
}

Screening DeviceService::screen(const httplib::Request& request, httplib::Response& response) {
  // Only HTTP/1.1 needs Host, so an HTTP/1.0 request without one passes.
  if (request.version == "HTTP/1.1" && request.get_header_value_count("Host") != 1) {
    error_reply(response, 400, "Bad request", "an HTTP/1.1 request needs one Host header");
    return Screening::refused;
  }
  const std::size_t lengths = request.get_header_value_count("Content-Length");
  // Transfer-Encoding is checked before Content-Length, so a request with both is refused. "gzip,
  // chunked" fails the exact comparison.
  if (request.has_header("Transfer-Encoding")) {
    // Chunked alone is read by the server; with a length besides, the two could disagree.
    if (request.get_header_value_count("Transfer-Encoding") != 1 || lengths != 0 ||
        !equals_ignoring_case(request.get_header_value("Transfer-Encoding"), "chunked")) {
      error_reply(response, 400, "Bad request", "unsupported Transfer-Encoding");
      return Screening::refused;
    }
    return Screening::pass;
  }
  if (lengths != 0) {
    const std::optional<std::uint64_t> length = content_length(request);
    if (!length) {
      error_reply(response, 400, "Bad request", "bad Content-Length");
      return Screening::refused;
    }
    // With max_body 1024, a Content-Length of 2048 gets a 413 before any body byte is read.
    if (*length > max_body_) {
      error_reply(response, 413, "Request too large",
                  "a body may have up to " + std::to_string(max_body_) + " bytes");
      return Screening::refused;
    }
    return Screening::pass;
  }
  if (request.method == "POST") {
    error_reply(response, 411, "Length required", "a POST needs a Content-Length");
    return Screening::refused;
  }
  // GET and HEAD without a length pass. A chunked POST has already passed above.
  if (request.method == "GET" || request.method == "HEAD") {
    return Screening::pass;
  }
  // Without a length, a request has no body: httplib would wait for one until the client
  // closes.
  handle(request, response);
  return Screening::answered;
}

void DeviceService::refuse(const httplib::Request& request, httplib::Response& response,
                           std::string_view request_line, bool head_too_large,
                           bool body_too_large) {
  // With status 400, head_too_large gives 431 and wins over body_too_large, which gives 413.
  int status = response.status;
  if (status == 400 && head_too_large) {
    status = 431;
  } else if (status == 400 && body_too_large) {
    status = 413;
  }
  // The reply is rebuilt when httplib left no body or the status changed. Clearing the headers
  // drops any earlier header that no longer fits the new body.
  if (response.body.empty() || status != response.status) {
    response.headers.clear();
    error_reply(response, status, error_text(status));
  }
  auto [method, target] = method_and_target(request_line);
  // A method that httplib parsed takes precedence over the raw request line.
  if (!request.method.empty()) {
    method = request.method;
    target = request.target;
  }
  const AuthResult auth = users_.authenticate(request.get_header_value("Authorization"));
  note({method, target, auth.name, status, request.body});
}

void DeviceService::answer_timeout(std::string_view request_line, httplib::Response& response) {
  error_reply(response, 408, error_text(408));
  const auto [method, target] = method_and_target(request_line);
  // Nothing of the head was parsed, so there is no user and no body to record.
  note({method, target, std::nullopt, 408, ""});
}

void DeviceService::answer_fault(const httplib::Request& request, httplib::Response& response,
                                 RequestRecord& record) {
  switch (fault_->kind) {
    // Neither hang nor drop sends a reply, so their records keep no status.
    case FaultKind::hang:
      // Recorded at once, so that the request shows while it hangs.
      note(record);
      if (!leave_unanswered()) {
        error_reply(response, 500, "Simulated fault", "the request could not be left unanswered");
      }
      return;
    case FaultKind::drop:
      note(record);
      drop(request, response);
      return;
    case FaultKind::status:
    case FaultKind::not_json:
    case FaultKind::empty:
    case FaultKind::drip:
    case FaultKind::huge:
      break;
  }
  // The status document is dumped at this moment; drip and huge send it.
  answer_with_fault(*fault_, model_.status(Moment::now()).dump(), stop_, response);
  // answer_with_fault has put the whole document in place, and drip_reply is asked to send it
  // slowly. If it cannot, a 500 goes out instead.
  if (fault_->kind == FaultKind::drip && !drip_reply(fault_->drip_interval)) {
    error_reply(response, 500, "Simulated fault", "the reply could not be sent slowly");
  }
  // The recorded status is whatever the response finally holds, including that 500.
  record.status = response.status;
  note(record);
}

int DeviceService::answer_device(const httplib::Request& request, httplib::Response& response,
                                 const AuthResult& auth) {
  const bool is_read = request.method == "GET" || request.method == "HEAD";
  // The method is checked before credentials, so a PUT without credentials gets 405 with its Allow
  // header, not 401.
  if (!is_read && request.method != "POST") {
    response.set_header("Allow", "GET, HEAD, POST");
    return error_reply(response, 405, "Method not allowed");
  }
  if (auth.status != AuthStatus::granted) {
    // The challenge accompanies both cases; only the error text tells a missing header from wrong
    // credentials.
    response.set_header("WWW-Authenticate", "Basic realm=\"Kavlo\"");
    return error_reply(response, 401,
                       auth.status == AuthStatus::missing ? "Authentication required"
                                                          : "Invalid Username or Password");
  }
  if (is_read) {
    return reply(response, 200, model_.status(Moment::now()));
  }
  if (auth.rights != Rights::read_write) {
    return error_reply(response, 403, "Insufficient permissions to write");
  }
  std::vector<Command> commands;
  try {
    // The document is checked against the model's output count before anything is applied. A
    // ControlError leaves the model untouched and its message becomes the "Detail".
    commands = parse_control_document(request.body, model_.num_outputs());
  } catch (const ControlError& error) {
    return error_reply(response, 400, "Control command syntax error", error.what());
  }
  return reply(response, 200, model_.apply(commands, Moment::now()));
}

}  // namespace kavlo::sim
