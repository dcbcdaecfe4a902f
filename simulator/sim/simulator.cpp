#include "sim/simulator.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "sim/errors.hpp"
#include "sim/files.hpp"

#ifndef KAVLO_SIM_VERSION
#error "KAVLO_SIM_VERSION must be defined by the build"
#endif

namespace kavlo::sim {

namespace {

// Control documents are small; anything far larger is refused by the server (status 413).
constexpr std::size_t max_request_body = 1024 * 1024;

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

}  // namespace

std::string device_url(bool tls, const std::string& host, int port, const std::string& path) {
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https" : "http") + "://" + shown_host + ":" + std::to_string(port) +
         path;
}

Simulator::Simulator(const Options& options, std::ostream& log)
    : model_(device_config(options), Moment::now()),
      users_(user_table(options)),
      recorder_(options.journal, options.quiet, log),
      service_(options.path, model_, users_, options.fault, recorder_, stop_) {
  if (options.tls) {
    if (options.cert) {
      credentials_ = load_credentials(*options.cert, *options.key);
    } else {
      GeneratedCredentials generated = generate_credentials(options.listen);
      credentials_ = std::move(generated.server);
      if (options.ca_out) {
        write_file_atomically(*options.ca_out, certificate_pem(*generated.ca_certificate));
      }
    }
    std::string failure;
    server_ = std::make_unique<httplib::SSLServer>([this, &failure](SSL_CTX& context) {
      try {
        use_credentials(context, *credentials_);
        return true;
      } catch (const TlsError& error) {
        failure = error.what();
        return false;
      }
    });
    if (!server_->is_valid()) {
      throw TlsError(failure.empty() ? "cannot set up TLS" : failure);
    }
  } else {
    server_ = std::make_unique<httplib::Server>();
  }

  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    service_.handle(request, response);
  };
  server_->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler)
      .Options(".*", handler);
  server_->set_payload_max_length(max_request_body);
  // The server's default also sets SO_REUSEPORT, which would let a second simulator share a
  // taken port unnoticed; SO_REUSEADDR alone still allows a quick restart on the same port.
  server_->set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });

  const int wanted = options.listen_port();
  port_ = wanted == 0 ? server_->bind_to_any_port(options.listen)
                      : (server_->bind_to_port(options.listen, wanted) ? wanted : -1);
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
  return server_->listen_after_bind();
}

bool Simulator::serving() const {
  return server_->is_running();
}

void Simulator::stop() {
  stop_.request();
  server_->stop();
}

}  // namespace kavlo::sim
