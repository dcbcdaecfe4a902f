/*
 * Builds the simulated devices and the server that carries them from the options. Each Device
 * pairs a model with its service; the HttpServer has one listener per device, and every handler
 * picks the device through the current Exchange's listener index. The pre-routing handler screens
 * a request, the method handlers answer it, and the error, exception and timeout handlers answer
 * what those did not, told apart by the Exchange's `handled` and `close` flags. Ports are bound
 * only after every device and handler is in place, and a journal failure keeps its message and
 * stops the server.
 */
#include "sim/simulator.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "sim/errors.hpp"
#include "sim/files.hpp"
#include "sim/tls.hpp"

#ifndef KAVLO_SIM_VERSION
#error "KAVLO_SIM_VERSION must be defined by the build"
#endif

namespace kavlo::sim {

namespace {

// Descriptors kept apart from the listening sockets and connections: standard streams, event
// files, the journal and the files written or read at start.
constexpr std::size_t spare_descriptors = 64;
// The fewest connections allowed in all once there are several devices, however few they are.
constexpr std::size_t min_connections = 512;
constexpr std::size_t few_connections = 16;  // below this, serving is no use

// The serial comes from device_serial with the device's number and the device count; the version
// is fixed by the build.
DeviceConfig device_config(const Options& options, std::size_t device) {
  return {options.outputs,
          options.name,
          device_serial(options.serial, device, options.devices),
          options.pulse_delay,
          KAVLO_SIM_VERSION,
          options.stuck_outputs};
}

// How many files the process may open, once the soft limit is raised to the hard one if
// `wanted` needs it.
std::size_t open_files_allowed(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw SetupError(std::string("cannot read the limit on open files: ") + std::strerror(errno));
  }
  // Raises only a finite soft limit that is below `wanted` and below the hard limit.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted &&
      limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    // An unlimited hard limit still leaves the kernel's own cap: ask for what is needed.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : limit.rlim_max;
    // When setrlimit fails, the old soft limit is returned and the caller judges whether it is
    // enough.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

// The server's limits for the options' devices: room for two connections per device, at least
// 512 in all, within the descriptors that the process may open. One device keeps the default
// number: a connection that finds no descriptor waits in the listen queue.
ServerLimits server_limits(const Options& options) {
  ServerLimits limits;
  // send_timeout is rounded up to whole milliseconds, at least one: 0.0004 s gives 1 ms, 2.5 s
  // gives 2500 ms.
  limits.write_timeout =
      std::max(std::chrono::milliseconds(1),
               std::chrono::ceil<std::chrono::milliseconds>(options.send_timeout));
  const std::size_t devices = options.devices;
  // A single device leaves the open-files limit untouched and keeps 512 connections.
  if (devices <= 1) {
    return limits;
  }
  // 1000 devices want 2000 connections, so 1000 + 2000 + 64 = 3064 files are asked for.
  const std::size_t wanted_connections = std::max(min_connections, 2 * devices);
  const std::size_t allowed = open_files_allowed(devices + wanted_connections + spare_descriptors);
  // One listening socket per device, the spare descriptors and at least 16 connections.
  const std::size_t needed = devices + spare_descriptors + few_connections;
  if (allowed < needed) {
    throw SetupError("cannot serve " + std::to_string(devices) + " devices: the process may open " +
                     std::to_string(allowed) + " files, and they need " + std::to_string(needed) +
                     " (see ulimit -n)");
  }
  // 1000 devices with 2048 files allowed: needed is 1080, and connections are min(2000, 2048 -
  // 1000 - 64) = 984.
  limits.max_connections = std::min(wanted_connections, allowed - devices - spare_descriptors);
  return limits;
}

UserTable user_table(const Options& options) {
  // Users from --user come first, then each file's users in the order the files were given.
  std::vector<User> users = options.users;
  for (const std::filesystem::path& file : options.users_files) {
    std::vector<User> more = read_users_file(file);
    users.insert(users.end(), more.begin(), more.end());
  }
  return UserTable(std::move(users));
}

SslContextPtr tls_context(const Options& options) {
  ServerCredentials credentials;
  // Dereferences options.key without a check, so it must be set whenever options.cert is.
  if (options.cert) {
    credentials = load_credentials(*options.cert, *options.key);
  } else {
    // Without --cert, fresh credentials are made for the listen address, and their CA certificate
    // is written only when --ca-out asks for it.
    GeneratedCredentials generated = generate_credentials(options.listen);
    credentials = std::move(generated.server);
    if (options.ca_out) {
      write_file_atomically(*options.ca_out, certificate_pem(*generated.ca_certificate));
    }
  }
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    throw TlsError("cannot set up TLS");
  }
  // Compression and renegotiation are turned off for every connection made from this context.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  use_credentials(*context, credentials);
  return context;
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Anything thrown that isn't a std::exception still gets a text for the log.
    return "an exception of unknown type";
  }
}

}  // namespace

std::string device_url(bool tls, const std::string& host, int port, const std::string& path) {
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https" : "http") + "://" + shown_host + ":" + std::to_string(port) +
         path;
}

// The service is given the device's number only when there are several devices, so a single
// device's records carry no device field.
Simulator::Device::Device(const Options& options, std::size_t number, Moment start,
                          const UserTable& users, RequestRecorder& recorder, const StopSignal& stop,
                          std::size_t max_body)
    : model(device_config(options, number), start),
      service(options.path, model, users, options.fault_of(number), recorder, stop, max_body,
              options.devices > 1 ? std::optional(number) : std::nullopt) {}

// Members are initialized in declaration order, so stop_, users_ and recorder_ exist before any
// Device refers to them; the recorder's failure handler calls fail(), which stops the server.
Simulator::Simulator(const Options& options, std::ostream& log,
                     std::optional<std::chrono::steady_clock::time_point> stop_at)
    : users_(user_table(options)),
      recorder_(options.journal, options.quiet, log,
                [this](const std::string& message) { fail(message); }) {
  const ServerLimits limits = server_limits(options);
  const Moment start = Moment::now();
  // Thousands of devices take a while to set up: a stop may come meanwhile.
  const auto check_stop = [&stop_at] {
    // Checked before each device and each bind, so a stop during a long setup throws instead of
    // running on.
    if (stop_at && std::chrono::steady_clock::now() >= *stop_at) {
      throw StoppedBeforeReady("stopped by --stop-after before the devices were ready");
    }
  };
  // Devices are held by unique_ptr, so each service keeps the address of its model while the
  // vector grows.
  devices_.reserve(options.devices);
  for (std::size_t device = 1; device <= options.devices; ++device) {
    check_stop();
    devices_.push_back(std::make_unique<Device>(options, device, start, users_, recorder_, stop_,
                                                limits.max_body));
  }
  // Without TLS the server gets a null context and serves plain HTTP.
  server_ = std::make_unique<HttpServer>(limits, options.tls ? tls_context(options) : nullptr);

  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    // With no current exchange, service() falls back to the first device.
    Exchange* exchange = current_exchange();
    service(exchange).handle(request, response);
    if (exchange != nullptr) {
      // Tells the error handler that this reply is the device's own, already recorded.
      exchange->handled = true;
    }
  };
  server_->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler)
      .Options(".*", handler);

  using Handled = httplib::Server::HandlerResponse;
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        Exchange* exchange = current_exchange();
        // pass lets routing go on to the method handlers; answered and refused stop it here,
        // refused also closing the connection after the reply.
        switch (service(exchange).screen(request, response)) {
          case Screening::pass:
            return Handled::Unhandled;
          case Screening::answered:
            if (exchange != nullptr) {
              exchange->handled = true;
            }
            break;
          case Screening::refused:
            if (exchange != nullptr) {
              exchange->close = true;
            }
            break;
        }
        return Handled::Handled;
      });
  // Every error reply passes here, the device's own too: those are recorded already.
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& request, httplib::Response& response) {
        const Exchange* exchange = current_exchange();
        // Returning Unhandled leaves the device's reply as it is.
        if (exchange != nullptr && exchange->handled) {
          return Handled::Unhandled;
        }
        // refuse() gets the request line and whether the head or body was too large, as the
        // connection layer saw them.
        service(exchange).refuse(request, response,
                                 exchange != nullptr ? exchange->request_line : "",
                                 exchange != nullptr && exchange->head_too_large,
                                 exchange != nullptr && exchange->body_too_large);
        return Handled::Handled;
      }));
  // The exception's text is for the log only; the client gets a plain 500 from refuse().
  server_->set_exception_handler([this](const httplib::Request& request,
                                        httplib::Response& response,
                                        const std::exception_ptr& error) {
    recorder_.report("internal error while answering " + log_text(request.method) + " " +
                     log_text(request.target) + ": " + exception_text(error));
    // Any partial reply is replaced; `handled` is reset so the error handler doesn't skip this 500
    // and refuse() answers it, and `close` ends the connection.
    response = httplib::Response();
    response.version = "HTTP/1.1";
    response.status = 500;
    if (Exchange* exchange = current_exchange()) {
      exchange->handled = false;
      exchange->close = true;
    }
  });
  server_->set_timeout_handler(
      [this](std::size_t listener, std::string_view request_line, httplib::Response& response) {
        // The listener index is the device's index in devices_.
        devices_[listener]->service.answer_timeout(request_line, response);
      });

  // Consecutive ports from the one asked for, or each a free one.
  const int first = options.listen_port();
  for (std::size_t device = 0; device < devices_.size(); ++device) {
    check_stop();
    // Port 0 gives every device a free port; otherwise 8080 gives 8080, 8081, and so on.
    const int wanted = first == 0 ? 0 : first + static_cast<int>(device);
    const int port = server_->bind_and_listen(options.listen, wanted);
    if (port <= 0) {
      // Running out of descriptors gets its own message pointing at ulimit; any other failure is
      // blamed on the address or port.
      if (errno == EMFILE || errno == ENFILE) {
        throw SetupError("cannot listen on " + options.listen + " port " + std::to_string(wanted) +
                         ": " + std::strerror(errno) + " (see ulimit -n)");
      }
      throw SetupError("cannot listen on " + options.listen + " port " + std::to_string(wanted) +
                       " (is the address available and the port free?)");
    }
    ports_.push_back(port);
    urls_.push_back(device_url(options.tls, options.listen, port, options.path));
  }
}

DeviceService& Simulator::service(const Exchange* exchange) {
  return devices_[exchange != nullptr ? exchange->listener : 0]->service;
}

Simulator::~Simulator() {
  stop();
}

// A run that ended because of a failure counts as failed even when the server itself ran.
bool Simulator::serve() {
  const bool ran = server_->run();
  return ran && !failure();
}

bool Simulator::serving() const {
  return server_->running();
}

void Simulator::stop() {
  // The stop signal is set before the server is told, so hanging and dripping replies end too.
  stop_.request();
  server_->request_stop();
}

std::optional<std::string> Simulator::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Simulator::fail(const std::string& message) {
  {
    std::lock_guard lock(failure_mutex_);
    // Only the first failure's message is kept; stop() is still called outside the lock each time.
    if (!failure_) {
      failure_ = message;
    }
  }
  stop();
}

}  // namespace kavlo::sim
