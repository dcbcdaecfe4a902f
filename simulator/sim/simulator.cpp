#include "sim/simulator.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <exception>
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

DeviceConfig device_config(const Options& options) {
  return {options.outputs, options.name, options.serial, options.pulse_delay, KAVLO_SIM_VERSION};
}

UserTable user_table(const Options& options) {
  std::vector<User> users = options.users;
  for (const std::filesystem::path& file : options.users_files) {
    std::vector<User> more = read_users_file(file);
    users.insert(users.end(), more.begin(), more.end());
  }
  return UserTable(std::move(users));
}

SslContextPtr tls_context(const Options& options) {
  ServerCredentials credentials;
  if (options.cert) {
    credentials = load_credentials(*options.cert, *options.key);
  } else {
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
    return "an exception of unknown type";
  }
}

}  // namespace

std::string device_url(bool tls, const std::string& host, int port, const std::string& path) {
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https" : "http") + "://" + shown_host + ":" + std::to_string(port) +
         path;
}

Simulator::Simulator(const Options& options, std::ostream& log)
    : model_(device_config(options), Moment::now()),
      users_(user_table(options)),
      recorder_(options.journal, options.quiet, log,
                [this](const std::string& message) { fail(message); }),
      service_(options.path, model_, users_, options.fault, recorder_, stop_,
               ServerLimits{}.max_body) {
  server_ =
      std::make_unique<HttpServer>(ServerLimits{}, options.tls ? tls_context(options) : nullptr);

  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    service_.handle(request, response);
    if (Exchange* exchange = current_exchange()) {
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
        switch (service_.screen(request, response)) {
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
        if (exchange != nullptr && exchange->handled) {
          return Handled::Unhandled;
        }
        service_.refuse(request, response, exchange != nullptr ? exchange->request_line : "",
                        exchange != nullptr && exchange->head_too_large,
                        exchange != nullptr && exchange->body_too_large);
        return Handled::Handled;
      }));
  // The exception's text is for the log only; the client gets a plain 500 from refuse().
  server_->set_exception_handler([this](const httplib::Request& request,
                                        httplib::Response& response, std::exception_ptr error) {
    recorder_.report("internal error while answering " + log_text(request.method) + " " +
                     log_text(request.target) + ": " + exception_text(error));
    response = httplib::Response();
    response.version = "HTTP/1.1";
    response.status = 500;
    if (Exchange* exchange = current_exchange()) {
      exchange->handled = false;
      exchange->close = true;
    }
  });
  server_->set_timeout_handler([this](std::string_view request_line, httplib::Response& response) {
    service_.answer_timeout(request_line, response);
  });
  // The server's default also sets SO_REUSEPORT, which would let a second simulator share a
  // taken port unnoticed; SO_REUSEADDR alone still allows a quick restart on the same port.
  server_->set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });

  const int wanted = options.listen_port();
  port_ = server_->bind_and_listen(options.listen, wanted);
  if (port_ <= 0) {
    throw SetupError("cannot listen on " + options.listen + " port " + std::to_string(wanted) +
                     " (is the address available and the port free?)");
  }
  url_ = device_url(options.tls, options.listen, port_, options.path);
}

Simulator::~Simulator() {
  stop();
}

bool Simulator::serve() {
  const bool ran = server_->run();
  return ran && !failure();
}

bool Simulator::serving() const {
  return server_->running();
}

void Simulator::stop() {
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
    if (!failure_) {
      failure_ = message;
    }
  }
  stop();
}

}  // namespace kavlo::sim
