#include "support/http_test_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kavlo::test {

// The server thread and the test thread share this state. The mutex guards only `requests`.
struct HttpTestServer::State {
  bool https = false;
  std::unique_ptr<httplib::Server> server;
  std::uint16_t port = 0;
  RequestHandler handler;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::thread thread;

  // Header names are lowercased so that a lookup by lowercase name finds them whatever case the
  // client sent. The request is logged before the handler runs, and the lock is not held while the
  // handler runs.
  void serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded{request.method, request.target, request.body, {}};
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      });
      recorded.headers.emplace(std::move(lower), value);
    }
    {
      const std::lock_guard lock(mutex);
      requests.push_back(recorded);
    }
    const CannedReply reply = handler(recorded);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
      response.set_header(name, value);
    }
    response.set_content(reply.body, reply.content_type);
  }

  void start() {
    // The error message blames the certificate or key, the case where the server reports itself
    // invalid.
    if (!server->is_valid()) {
      throw std::runtime_error("The test server cannot start (certificate or key unusable)");
    }
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      serve(request, response);
    };
    server->Get(".*", handle);
    server->Post(".*", handle);
    // Binding to any port lets the system choose a free one. A result of zero or less means no
    // socket was bound.
    const int bound = server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
      throw std::runtime_error("The test server cannot bind to 127.0.0.1");
    }
    port = static_cast<std::uint16_t>(bound);
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() only reaches a server that is running; wait for it so that stopping can't be lost.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // After five seconds the loop gives up without throwing, and the server may still not be
    // running.
    while (!server->is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Names are stored lowercased, so `name` must be lowercase to match.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

HttpTestServer::HttpTestServer(RequestHandler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->server = std::make_unique<httplib::Server>();
  state_->start();
}

HttpTestServer::HttpTestServer(RequestHandler handler, const CertificateFiles& identity)
    : state_(std::make_unique<State>()) {
  state_->https = true;
  state_->handler = std::move(handler);
  state_->server =
      std::make_unique<httplib::SSLServer>(identity.certificate.c_str(), identity.key.c_str());
  state_->start();
}

// The join has to finish before State is destroyed, because the thread still uses `this`.
HttpTestServer::~HttpTestServer() {
  state_->server->stop();
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

std::uint16_t HttpTestServer::port() const noexcept {
  return state_->port;
}

std::string HttpTestServer::url(std::string_view target, std::string_view host) const {
  return std::string(state_->https ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(state_->port) + std::string(target);
}

// Returns a copy, so the caller can read it while the server goes on recording.
std::vector<RecordedRequest> HttpTestServer::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace kavlo::test
