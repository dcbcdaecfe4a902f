// kavlo-sim as a device, through real HTTP requests to the running program.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim_client.hpp"
#include "support/simulator_process.hpp"

namespace {

using kavlo::test::Credentials;
using kavlo::test::http_client;
using kavlo::test::json_body;
using kavlo::test::SimulatorProcess;
using nlohmann::json;

using Pair = std::pair<std::string, std::string>;

json control(const std::vector<std::pair<int, int>>& entries) {
  json outputs = json::array();
  for (const auto& [id, action] : entries) {
    outputs.push_back({{"ID", id}, {"Action", action}});
  }
  return {{"Outputs", outputs}};
}

TEST(SimDevice, EveryActionSwitchesItsOutputsAndPulsesEndByThemselves) {
  // Action code c goes to outputs 2c+1 (odd: starts on) and 2c+2 (even: starts off).
  SimulatorProcess sim({"--outputs", "14", "--pulse-delay", "0.3", "--quiet"});
  httplib::Client client = http_client(sim);
  std::vector<std::pair<int, int>> entries;
  for (int code = 0; code <= 6; ++code) {
    entries.emplace_back(2 * code + 1, code);
    entries.emplace_back(2 * code + 2, code);
  }
  const json before = json_body(client.Get(sim.path()));
  EXPECT_EQ(kavlo::test::states(before),
            (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));

  const httplib::Result posted = client.Post(sim.path(), control(entries).dump(), "");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->get_header_value("Content-Type"), "application/json");
  // The reply is the status document right after the actions.
  const json now = json_body(posted);
  //                      OFF   ON    S_OFF S_ON  TOGGLE NOCHG IGNORED
  EXPECT_EQ(kavlo::test::states(now), (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0}));
  EXPECT_EQ(kavlo::test::actions(now),
            (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5}));
  const json& switched_on = now.at("Outputs").at(3);  // output 4, a 35.2 W router
  EXPECT_EQ(switched_on.at("Load"), 35.2);
  EXPECT_GT(switched_on.at("Current").get<double>(), 0.0);

  json later;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = json_body(client.Get(sim.path()));
    // Until output 5 (SHORT_OFF) is back on and output 7 (SHORT_ON) back off.
  } while ((kavlo::test::states(later)[4] != 1 || kavlo::test::states(later)[6] != 0) &&
           std::chrono::steady_clock::now() < deadline);
  // Once the pulses are over: SHORT_OFF back on, SHORT_ON back off, the others as they were.
  EXPECT_EQ(kavlo::test::states(later),
            (std::vector<int>{0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0}));
  EXPECT_EQ(kavlo::test::actions(later), kavlo::test::actions(now));
  // Output 3 stayed on all along, so its meter went on counting.
  EXPECT_GT(later.at("Outputs").at(2).at("Energy").get<double>(),
            before.at("Outputs").at(2).at("Energy").get<double>());
}

TEST(SimDevice, ServesItsNamePathAndOutputCountAsConfigured) {
  SimulatorProcess sim({"--outputs", "0", "--name", "lab bench", "--serial", "SN-7", "--path",
                        "/api/status.json", "--quiet"});
  EXPECT_EQ(sim.path(), "/api/status.json");
  httplib::Client client = http_client(sim);
  const json status = json_body(client.Get("/api/status.json?cache=no"));
  EXPECT_EQ(status.at("Agent").at("DeviceName"), "lab bench");
  EXPECT_EQ(status.at("Agent").at("SerialNumber"), "SN-7");
  EXPECT_EQ(status.at("Agent").at("NumOutputs"), 0);
  EXPECT_EQ(status.at("Outputs"), json::array());
  // With no outputs, an empty control document is all that can be applied.
  EXPECT_EQ(client.Post(sim.path(), R"({"Outputs": []})", "")->status, 200);
  EXPECT_EQ(client.Post(sim.path(), control({{1, 1}}).dump(), "")->status, 400);

  const httplib::Result elsewhere = client.Get("/kavlo.json");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  EXPECT_EQ(json_body(elsewhere), (json{{"Error", "Not found"}}));
}

struct RightsCase {
  const char* what;
  Credentials credentials;
  std::string method;
  int status;
  const char* error;  // "Error" of the reply, or nullptr for a status document
};

TEST(SimDevice, ChecksCredentialsAndRightsBeforeActing) {
  SimulatorProcess sim(
      {"--outputs", "2", "--user", "bob:pw:rw", "--user", "carol:c:o:l:ro", "--quiet"});
  const std::string turn_off_1 = control({{1, 0}}).dump();
  const RightsCase cases[] = {
      {"no credentials", std::nullopt, "GET", 401, "Authentication required"},
      {"no credentials", std::nullopt, "POST", 401, "Authentication required"},
      {"wrong password", Pair{"bob", "wrong"}, "GET", 401, "Invalid Username or Password"},
      {"unknown user", Pair{"eve", "pw"}, "GET", 401, "Invalid Username or Password"},
      {"default user, not configured", Pair{"admin", "admin"}, "GET", 401,
       "Invalid Username or Password"},
      {"read-only user reads", Pair{"carol", "c:o:l"}, "GET", 200, nullptr},
      {"read-only user writes", Pair{"carol", "c:o:l"}, "POST", 403,
       "Insufficient permissions to write"},
      {"read-write user reads", Pair{"bob", "pw"}, "GET", 200, nullptr},
      {"another method", Pair{"bob", "pw"}, "PUT", 405, "Method not allowed"},
  };
  for (const RightsCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.method);
    httplib::Client client = http_client(sim, c.credentials);
    const httplib::Result result = c.method == "GET"    ? client.Get(sim.path())
                                   : c.method == "POST" ? client.Post(sim.path(), turn_off_1, "")
                                                        : client.Put(sim.path(), turn_off_1, "");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    const json body = json_body(result);
    if (c.error != nullptr) {
      EXPECT_EQ(body, (json{{"Error", c.error}}));
    } else {
      EXPECT_TRUE(body.contains("Outputs"));
    }
    if (c.status == 401) {
      EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Basic realm=\"Kavlo\"");
    }
  }
  // None of the refused control documents took effect; bob's does.
  httplib::Client bob = http_client(sim, Pair{"bob", "pw"});
  EXPECT_EQ(kavlo::test::states(json_body(bob.Get(sim.path()))), (std::vector<int>{1, 0}));
  EXPECT_EQ(kavlo::test::states(json_body(bob.Post(sim.path(), turn_off_1, ""))),
            (std::vector<int>{0, 0}));
}

TEST(SimDevice, TakesUsersFromAFileAndTheCommandLineTogether) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kavlo-sim-users-" + std::to_string(::getpid()));
  std::ofstream(file) << "# lab users\ndora:d1:ro\n\nolga:o2:rw\n";
  SimulatorProcess sim({"--users-file", file.string(), "--user", "bob:pw:rw", "--quiet"});
  std::filesystem::remove(file);
  EXPECT_EQ(http_client(sim, Pair{"dora", "d1"}).Post(sim.path(), R"({"Outputs": []})", "")->status,
            403);
  EXPECT_EQ(http_client(sim, Pair{"olga", "o2"}).Post(sim.path(), R"({"Outputs": []})", "")->status,
            200);
  EXPECT_EQ(http_client(sim, Pair{"bob", "pw"}).Get(sim.path())->status, 200);
}

TEST(SimDevice, WithoutUsersAcceptsOnlyTheDefaultAdmin) {
  SimulatorProcess sim({"--quiet"});
  EXPECT_EQ(
      http_client(sim, Pair{"admin", "admin"}).Post(sim.path(), R"({"Outputs": []})", "")->status,
      200);
  EXPECT_EQ(http_client(sim, Pair{"admin", ""}).Get(sim.path())->status, 401);
}

struct BadDocument {
  std::string body;
  const char* detail;
};

TEST(SimDevice, RefusesABadControlDocumentWholeAndChangesNothing) {
  SimulatorProcess sim({"--outputs", "4", "--quiet"});
  httplib::Client client = http_client(sim);
  const json before = json_body(client.Get(sim.path()));
  const BadDocument cases[] = {
      {"<Outputs><ID>1</ID></Outputs>", "control document is not JSON"},
      {"", "control document is not JSON"},
      {R"({"outputs": [{"ID": 1, "Action": 0}]})", "control document lacks \"Outputs\""},
      // The valid first entry is not applied either.
      {R"({"Outputs": [{"ID": 1, "Action": 0}, {"ID": 9, "Action": 0}]})",
       "\"Outputs\"[1]: no output with ID 9 (valid IDs are 1 to 4)"},
      {R"({"Outputs": [{"ID": 2, "Action": 1}, {"ID": 1, "Action": 7}]})",
       "\"Outputs\"[1]: action code 7 is not one of 0 to 6"},
      {R"({"Outputs": [{"ID": 2, "Action": "ON"}]})",
       "\"Outputs\"[0]: \"Action\" is not an integer"},
  };
  for (const BadDocument& c : cases) {
    SCOPED_TRACE(c.body);
    const httplib::Result result = client.Post(sim.path(), c.body, "");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(json_body(result),
              (json{{"Error", "Control command syntax error"}, {"Detail", c.detail}}));
  }
  const json after = json_body(client.Get(sim.path()));
  EXPECT_EQ(kavlo::test::states(after), kavlo::test::states(before));
  EXPECT_EQ(kavlo::test::actions(after), kavlo::test::actions(before));
  EXPECT_EQ(kavlo::test::states(json_body(client.Post(sim.path(), R"({"Outputs": []})", ""))),
            kavlo::test::states(before));
}

TEST(SimDevice, LogsAndJournalsEachRequestWithoutPasswords) {
  SimulatorProcess sim({"--outputs", "2", "--user", "alice:s3cret:rw"});
  const std::string body = control({{2, 1}}).dump();
  EXPECT_EQ(http_client(sim, Pair{"alice", "s3cret"}).Get(sim.path() + "?x=1")->status, 200);
  EXPECT_EQ(http_client(sim, Pair{"alice", "wrong s3cret"}).Get(sim.path())->status, 401);
  EXPECT_EQ(http_client(sim, std::nullopt).Get(sim.path())->status, 401);
  EXPECT_EQ(http_client(sim, Pair{"alice", "s3cret"}).Post(sim.path(), body, "")->status, 200);
  // The target's control bytes don't reach the terminal that shows the log.
  EXPECT_EQ(http_client(sim, std::nullopt).Get("/kavlo.json\x1b[2J\x07")->status, 404);
  EXPECT_EQ(sim.stop(), 0);

  const std::vector<json> expected = {
      {{"method", "GET"},
       {"target", "/kavlo.json?x=1"},
       {"user", "alice"},
       {"status", 200},
       {"body", ""}},
      {{"method", "GET"},
       {"target", "/kavlo.json"},
       {"user", "alice"},
       {"status", 401},
       {"body", ""}},
      {{"method", "GET"},
       {"target", "/kavlo.json"},
       {"user", nullptr},
       {"status", 401},
       {"body", ""}},
      {{"method", "POST"},
       {"target", "/kavlo.json"},
       {"user", "alice"},
       {"status", 200},
       {"body", body}},
      {{"method", "GET"},
       {"target", "/kavlo.json\x1b[2J\x07"},
       {"user", nullptr},
       {"status", 404},
       {"body", ""}},
  };
  EXPECT_EQ(sim.journal(), expected);
  EXPECT_EQ(sim.stderr_text(),
            "kavlo-sim: GET /kavlo.json?x=1 user=alice status=200\n"
            "kavlo-sim: GET /kavlo.json user=alice status=401\n"
            "kavlo-sim: GET /kavlo.json user=- status=401\n"
            "kavlo-sim: POST /kavlo.json user=alice status=200\n"
            "kavlo-sim: GET \"/kavlo.json\\u001b[2J\\u0007\" user=- status=404\n");
  std::ifstream journal(sim.journal_path());
  const std::string journal_text((std::istreambuf_iterator<char>(journal)),
                                 std::istreambuf_iterator<char>());
  for (const char* secret : {"s3cret", "YWxpY2U6czNjcmV0", "Authorization"}) {
    EXPECT_EQ(journal_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sim.stderr_text().find(secret), std::string::npos) << secret;
  }
}

TEST(SimDevice, QuietLogsNothingButStillJournals) {
  SimulatorProcess sim({"--quiet"});
  EXPECT_EQ(http_client(sim).Get(sim.path())->status, 200);
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_EQ(sim.journal().size(), 1U);
}

}  // namespace
