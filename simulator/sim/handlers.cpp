#include "sim/handlers.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "sim/connection.hpp"
#include "sim/control.hpp"
#include "sim/errors.hpp"

namespace kavlo::sim {

namespace {

constexpr const char* json_type = "application/json";

int reply(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
  response.status = status;
  response.set_content(body.dump(), json_type);
  return status;
}

int error_reply(httplib::Response& response, int status, const std::string& error,
                const std::optional<std::string>& detail = std::nullopt) {
  nlohmann::ordered_json body = {{"Error", error}};
  if (detail) {
    body["Detail"] = *detail;
  }
  return reply(response, status, body);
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
                             const StopSignal& stop)
    : path_(std::move(path)),
      model_(model),
      users_(users),
      fault_(std::move(fault)),
      recorder_(recorder),
      stop_(stop) {}

void DeviceService::handle(const httplib::Request& request, httplib::Response& response) {
  const std::string authorization = request.get_header_value("Authorization");
  const AuthResult auth = users_.authenticate(authorization);
  RequestRecord record{request.method, request.target, auth.name, std::nullopt, request.body};

  if (request.path != path_) {
    record.status = error_reply(response, 404, "Not found");
  } else if (fault_ && fault_->applies_to(request.method)) {
    answer_fault(request, response, record);  // records the request itself
    return;
  } else {
    record.status = answer_device(request, response, auth);
  }
  recorder_.record(record);
}

void DeviceService::answer_fault(const httplib::Request& request, httplib::Response& response,
                                 RequestRecord& record) {
  switch (fault_->kind) {
    case FaultKind::hang:
      // Recorded before waiting, so that the request shows while it hangs.
      recorder_.record(record);
      stop_.wait();
      drop(request, response);
      return;
    case FaultKind::drop:
      recorder_.record(record);
      drop(request, response);
      return;
    case FaultKind::status:
    case FaultKind::not_json:
    case FaultKind::empty:
    case FaultKind::drip:
    case FaultKind::huge:
      break;
  }
  answer_with_fault(*fault_, model_.status(Moment::now()).dump(), stop_, response);
  record.status = response.status;
  recorder_.record(record);
}

int DeviceService::answer_device(const httplib::Request& request, httplib::Response& response,
                                 const AuthResult& auth) {
  const bool is_read = request.method == "GET" || request.method == "HEAD";
  if (!is_read && request.method != "POST") {
    response.set_header("Allow", "GET, HEAD, POST");
    return error_reply(response, 405, "Method not allowed");
  }
  if (auth.status != AuthStatus::granted) {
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
    commands = parse_control_document(request.body, model_.num_outputs());
  } catch (const ControlError& error) {
    return error_reply(response, 400, "Control command syntax error", error.what());
  }
  return reply(response, 200, model_.apply(commands, Moment::now()));
}

}  // namespace kavlo::sim
