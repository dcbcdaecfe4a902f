#pragma once

// The device's HTTP face: every request the server receives goes through DeviceService, which
// picks the reply (or the fault), records the request and lets the model act.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

/// What DeviceService::screen made of a request before its body is read.
enum class Screening {
  pass,      ///< to be routed as usual
  answered,  ///< answered as a request without a body, and recorded
  refused,   ///< an error reply, to be recorded by refuse(); the connection must close
};

class DeviceService {
 public:
  /// Every reference must outlive the service. Request bodies may have up to `max_body`
  /// bytes. Each record names `device`, if given: one of several in one process.
  DeviceService(std::string path, DeviceModel& model, const UserTable& users,
                std::optional<Fault> fault, RequestRecorder& recorder, const StopSignal& stop,
                std::size_t max_body, std::optional<std::size_t> device = std::nullopt);

  /// Looks at a request whose head has been read: an HTTP/1.1 request without one Host, a
  /// body whose length can't be told or is too large, and a POST without Content-Length are
  /// refused (400, 413, 411); a request of another method without a body is answered at once,
  /// so that nothing waits for a body that never comes.
  Screening screen(const httplib::Request& request, httplib::Response& response);

  /// Gives an error reply that the device service didn't make (one that httplib made, or a
  /// refusal by screen()) its JSON body, and records it. `request_line` is the request's first
  /// line as received, for the method and target of a request that httplib could not parse.
  /// A status 400 becomes 431 for a head and 413 for a body that went past the size limits.
  void refuse(const httplib::Request& request, httplib::Response& response,
              std::string_view request_line, bool head_too_large, bool body_too_large);

  /// The reply to a client that didn't send its request in time (408), recorded.
  void answer_timeout(std::string_view request_line, httplib::Response& response);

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
  void note(RequestRecord record);

  std::string path_;
  std::size_t max_body_;
  DeviceModel& model_;
  const UserTable& users_;
  std::optional<Fault> fault_;
  RequestRecorder& recorder_;
  const StopSignal& stop_;
  std::optional<std::size_t> device_;
};

}  // namespace kavlo::sim
