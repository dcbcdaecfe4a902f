#pragma once

// The device's HTTP face: every request the server receives goes through DeviceService, which
// picks the reply (or the fault), records the request and lets the model act.

#include <optional>
#include <string>

#include "sim/device_model.hpp"
#include "sim/faults.hpp"
#include "sim/request_log.hpp"
#include "sim/stop_signal.hpp"
#include "sim/users.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kavlo::sim {

class DeviceService {
 public:
  /// Every argument must outlive the service.
  DeviceService(std::string path, DeviceModel& model, const UserTable& users,
                std::optional<Fault> fault, RequestRecorder& recorder, const StopSignal& stop);

  /// Answers one request, for any method and path:
  /// - a path other than the device's: 404;
  /// - a fault that applies to the method: the fault;
  /// - a method other than GET, HEAD and POST: 405;
  /// - missing or wrong credentials: 401; a POST without write rights: 403;
  /// - GET: 200 and the status document;
  /// - POST: 400 for a bad control document, else 200 and the status document after it.
  void handle(const httplib::Request& request, httplib::Response& response);

 private:
  // Answers with the fault and records the request; its status stays absent when the fault
  // sends no reply.
  void answer_fault(const httplib::Request& request, httplib::Response& response,
                    RequestRecord& record);
  int answer_device(const httplib::Request& request, httplib::Response& response,
                    const AuthResult& auth);

  std::string path_;
  DeviceModel& model_;
  const UserTable& users_;
  std::optional<Fault> fault_;
  RequestRecorder& recorder_;
  const StopSignal& stop_;
};

}  // namespace kavlo::sim
