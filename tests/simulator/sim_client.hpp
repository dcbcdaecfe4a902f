#pragma once

// Clients for kavlo-sim tests: httplib clients aimed at a running simulator, with time limits,
// so that a test never waits long on a device that doesn't answer.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "support/simulator_process.hpp"

namespace kavlo::test {

using Credentials = std::optional<std::pair<std::string, std::string>>;

inline const Credentials admin = std::pair<std::string, std::string>{"admin", "admin"};

/// A plain-HTTP client of `sim`, sending `credentials` (none when absent) with every request.
inline httplib::Client http_client(const SimulatorProcess& sim,
                                   const Credentials& credentials = admin,
                                   std::chrono::seconds read_timeout = std::chrono::seconds(10)) {
  httplib::Client client(sim.origin());
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(read_timeout);
  client.set_write_timeout(std::chrono::seconds(5));
  if (credentials) {
    client.set_basic_auth(credentials->first, credentials->second);
  }
  return client;
}

/// The reply's body as JSON; fails the test when there is no reply or it is not JSON.
inline nlohmann::json json_body(const httplib::Result& result) {
  if (!result) {
    ADD_FAILURE() << "no reply: " << httplib::to_string(result.error());
    return nullptr;
  }
  const nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
  if (body.is_discarded()) {
    ADD_FAILURE() << "reply is not JSON: " << result->body.substr(0, 200);
  }
  return body;
}

/// "State" of every output, in order.
inline std::vector<int> states(const nlohmann::json& status) {
  std::vector<int> result;
  for (const nlohmann::json& output : status.at("Outputs")) {
    result.push_back(output.at("State").get<int>());
  }
  return result;
}

/// "Action" of every output, in order.
inline std::vector<int> actions(const nlohmann::json& status) {
  std::vector<int> result;
  for (const nlohmann::json& output : status.at("Outputs")) {
    result.push_back(output.at("Action").get<int>());
  }
  return result;
}

}  // namespace kavlo::test
