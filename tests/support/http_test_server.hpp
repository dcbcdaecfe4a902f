#pragma once

// An HTTP or HTTPS server on 127.0.0.1 (cpp-httplib) that answers every GET and POST with a reply
// the test chooses and records each request it got. It runs on its own thread until destroyed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificates.hpp"

namespace kavlo::test {

/// A request as the server parsed it.
struct RecordedRequest {
  std::string method;
  std::string target;  ///< Path and query as sent.
  std::string body;
  std::multimap<std::string, std::string> headers;  ///< Names in lower case.

  /// The value of the header `name` (lower case); nothing when absent.
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
};

using RequestHandler = std::function<CannedReply(const RecordedRequest&)>;

class HttpTestServer {
 public:
  /// A plain HTTP server.
  explicit HttpTestServer(RequestHandler handler);
  /// An HTTPS server presenting `identity`.
  HttpTestServer(RequestHandler handler, const CertificateFiles& identity);
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer();

  [[nodiscard]] std::uint16_t port() const noexcept;
  /// The server's URL with `target`, reached through `host`.
  [[nodiscard]] std::string url(std::string_view target = "/kavlo.json",
                                std::string_view host = "127.0.0.1") const;
  /// Every request served so far, in order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavlo::test
