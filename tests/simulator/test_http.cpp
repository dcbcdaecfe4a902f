// kavlo-sim as a device, through real HTTP requests to the running program.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim_client.hpp"
#include "support/case_names.hpp"
#include "support/simulator_process.hpp"

namespace {

using kavlo::test::admin_authorization;
using kavlo::test::Credentials;
using kavlo::test::http_client;
using kavlo::test::json_body;
using kavlo::test::RawClient;
using kavlo::test::RawReply;
using kavlo::test::SimulatorProcess;
using kavlo::test::split_replies;
using nlohmann::json;

using Pair = std::pair<std::string, std::string>;

// Runs kavlo-sim as a device and checks it through real requests: httplib clients made by
// http_client with given credentials, or RawClient writing exact bytes. Each test starts its own
// SimulatorProcess and compares statuses, headers, JSON bodies, the stderr log and the journal
// lines against fixed expectations. The SimDevice tests cover output actions and pulses,
// configured name, path and output count, users and rights, rejection of bad control documents,
// and logging. SimRefusal and SimConnections cover the HTTP layer below the device: pipelining,
// malformed or oversized requests, time limits, idle connections and the listen backlog. control
// builds the {"Outputs": [{"ID", "Action"}]} documents that are posted, and get_request builds raw
// GET requests that carry admin credentials.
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
    // For example, code 4 reaches outputs 9 and 10, which start at 1 and 0 and, toggled, read 0
    // and 1.
    entries.emplace_back(2 * code + 1, code);
    entries.emplace_back(2 * code + 2, code);
  }
  const json before = json_body(client.Get(sim.path()));
  EXPECT_EQ(kavlo::test::states(before),
            (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));

  // An empty content type is passed, so the simulator is expected to parse the body whatever its
  // type.
  const httplib::Result posted = client.Post(sim.path(), control(entries).dump(), "");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->get_header_value("Content-Type"), "application/json");
  // The reply is the status document right after the actions.
  const json now = json_body(posted);
  //                      OFF   ON    S_OFF S_ON  TOGGLE NOCHG IGNORED
  EXPECT_EQ(kavlo::test::states(now), (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0}));
  // Outputs sent code 6 report action 5, the same as code 5, and keep their states.
  EXPECT_EQ(kavlo::test::actions(now),
            (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5}));
  const json& switched_on = now.at("Outputs").at(3);  // output 4, a 35.2 W router
  EXPECT_EQ(switched_on.at("Load"), 35.2);
  EXPECT_GT(switched_on.at("Current").get<double>(), 0.0);

  json later;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // states() is indexed from zero, so [4] and [6] below are outputs 5 and 7. Polling every 50 ms
  // stops at the ten-second deadline, in which case the exact comparison after the loop fails.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = json_body(client.Get(sim.path()));
    // Until output 5 (SHORT_OFF) is back on and output 7 (SHORT_ON) back off.
  } while ((kavlo::test::states(later)[4] != 1 || kavlo::test::states(later)[6] != 0) &&
           std::chrono::steady_clock::now() < deadline);
  // Once the pulses are over: SHORT_OFF back on, SHORT_ON back off, the others as they were.
  EXPECT_EQ(kavlo::test::states(later),
            (std::vector<int>{0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0}));
  // Actions keep the code last applied, even after a pulse has ended.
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
  // The query string doesn't affect which path matches.
  const json status = json_body(client.Get("/api/status.json?cache=no"));
  EXPECT_EQ(status.at("Agent").at("DeviceName"), "lab bench");
  EXPECT_EQ(status.at("Agent").at("SerialNumber"), "SN-7");
  EXPECT_EQ(status.at("Agent").at("NumOutputs"), 0);
  EXPECT_EQ(status.at("Outputs"), json::array());
  // With no outputs, an empty control document is all that can be applied.
  EXPECT_EQ(client.Post(sim.path(), R"({"Outputs": []})", "")->status, 200);
  // With no outputs, every ID is out of range, so the whole document is refused with 400.
  EXPECT_EQ(client.Post(sim.path(), control({{1, 1}}).dump(), "")->status, 400);

  // Any path other than the configured one gets a JSON 404.
  const httplib::Result elsewhere = client.Get("/kavlo.json");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  EXPECT_EQ(json_body(elsewhere), (json{{"Error", "Not found"}}));
}

// std::nullopt credentials send no Authorization header.
struct RightsCase {
  const char* what;
  Credentials credentials;
  std::string method;
  int status;
  const char* error;  // "Error" of the reply, or nullptr for a status document
};

// A user is given as name:password:rights. carol's password "c:o:l" shows that colons inside it
// are kept: only the first field is the name and the last is the rights. Once users are
// configured, admin:admin is refused.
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
    // Methods other than GET and POST go out as a PUT with the same body, which even a read-write
    // user gets refused with 405.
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
    // Every 401 must carry the Basic challenge for the "Kavlo" realm.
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
  // The process id in the name keeps parallel runs from sharing a file. The file holds a comment
  // line and a blank line, which must be skipped, as dora and olga both still log in.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kavlo-sim-users-" + std::to_string(::getpid()));
  std::ofstream(file) << "# lab users\ndora:d1:ro\n\nolga:o2:rw\n";
  SimulatorProcess sim({"--users-file", file.string(), "--user", "bob:pw:rw", "--quiet"});
  // Removing the file at once relies on the simulator having read it before SimulatorProcess's
  // constructor returns.
  std::filesystem::remove(file);
  EXPECT_EQ(http_client(sim, Pair{"dora", "d1"}).Post(sim.path(), R"({"Outputs": []})", "")->status,
            403);
  EXPECT_EQ(http_client(sim, Pair{"olga", "o2"}).Post(sim.path(), R"({"Outputs": []})", "")->status,
            200);
  EXPECT_EQ(http_client(sim, Pair{"bob", "pw"}).Get(sim.path())->status, 200);
}

// With no users configured, admin:admin has write rights, and the same name with an empty password
// is refused.
TEST(SimDevice, WithoutUsersAcceptsOnlyTheDefaultAdmin) {
  SimulatorProcess sim({"--quiet"});
  EXPECT_EQ(
      http_client(sim, Pair{"admin", "admin"}).Post(sim.path(), R"({"Outputs": []})", "")->status,
      200);
  EXPECT_EQ(http_client(sim, Pair{"admin", ""}).Get(sim.path())->status, 401);
}

// A control body that must be refused, with the exact "Detail" it must produce.
struct BadDocument {
  std::string body;
  const char* detail;
};

// Each bad document gets the same 400 error, with a Detail that indexes entries from zero. The
// state read afterwards must equal the one read before, so even the valid entries placed before a
// bad one were never applied.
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
  // An empty "Outputs" list changes nothing and answers with the unchanged states.
  EXPECT_EQ(kavlo::test::states(json_body(client.Post(sim.path(), R"({"Outputs": []})", ""))),
            kavlo::test::states(before));
}

TEST(SimDevice, LogsAndJournalsEachRequestWithoutPasswords) {
  // Without --quiet, each request is also logged to stderr.
  SimulatorProcess sim({"--outputs", "2", "--user", "alice:s3cret:rw"});
  const std::string body = control({{2, 1}}).dump();
  EXPECT_EQ(http_client(sim, Pair{"alice", "s3cret"}).Get(sim.path() + "?x=1")->status, 200);
  EXPECT_EQ(http_client(sim, Pair{"alice", "wrong s3cret"}).Get(sim.path())->status, 401);
  EXPECT_EQ(http_client(sim, std::nullopt).Get(sim.path())->status, 401);
  EXPECT_EQ(http_client(sim, Pair{"alice", "s3cret"}).Post(sim.path(), body, "")->status, 200);
  // The target's control bytes don't reach the terminal that shows the log.
  EXPECT_EQ(http_client(sim, std::nullopt).Get("/kavlo.json\x1b[2J\x07")->status, 404);
  // The simulator is stopped, and must exit with 0, before its log and journal are compared.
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
  // Each line's time is when it was answered, in order; the rest is the request as it came.
  std::vector<json> lines = sim.journal();
  // Times must never decrease. Each one is erased before the lines are compared whole with
  // expected.
  double last = 0;
  for (json& line : lines) {
    ASSERT_TRUE(line.contains("time") && line["time"].is_number()) << line.dump();
    EXPECT_GE(line["time"].get<double>(), last);
    last = line["time"].get<double>();
    line.erase("time");
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(sim.stderr_text(),
            "kavlo-sim: GET /kavlo.json?x=1 user=alice status=200\n"
            "kavlo-sim: GET /kavlo.json user=alice status=401\n"
            "kavlo-sim: GET /kavlo.json user=- status=401\n"
            "kavlo-sim: POST /kavlo.json user=alice status=200\n"
            "kavlo-sim: GET \"/kavlo.json\\u001b[2J\\u0007\" user=- status=404\n");
  std::ifstream journal(sim.journal_path());
  const std::string journal_text((std::istreambuf_iterator<char>(journal)),
                                 std::istreambuf_iterator<char>());
  // None of the password, the second string or the header name may appear in the journal file or
  // in stderr.
  for (const char* secret : {"s3cret", "YWpsD1J7wwRnmtZ1", "Authorization"}) {
    EXPECT_EQ(journal_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sim.stderr_text().find(secret), std::string::npos) << secret;
  }
}

// --quiet silences stderr completely, yet each request still gets its journal line.
TEST(SimDevice, QuietLogsNothingButStillJournals) {
  SimulatorProcess sim({"--quiet"});
  EXPECT_EQ(http_client(sim).Get(sim.path())->status, 200);
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_EQ(sim.stderr_text(), "");
  EXPECT_EQ(sim.journal().size(), 1U);
}

// --- The HTTP layer: connections, and requests that never reach the device

std::string get_request(const std::string& target, const std::string& extra_headers = "") {
  // admin_authorization is inserted as a whole header line, so it must end in CRLF. The last CRLF
  // ends the head.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(admin_authorization) +
         extra_headers + "\r\n";
}

// Three requests go out in one send. The last one asks for Connection: close, so receive_all
// returns once the server closes after answering all three, in order, including the 404 in the
// middle.
TEST(SimConnections, AnswersPipelinedRequestsInOrder) {
  SimulatorProcess sim({"--quiet"});
  RawClient client(sim.port(), std::chrono::seconds(3));
  ASSERT_TRUE(client.send(get_request("/kavlo.json?n=1") + get_request("/elsewhere") +
                          get_request("/kavlo.json?n=3", "Connection: close\r\n")));
  // All three, then the close, without waiting for anything.
  const std::optional<std::string> received = client.receive_all();
  ASSERT_TRUE(received) << "the replies did not come at once";
  const std::vector<RawReply> replies = split_replies(*received);
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].status, 404);
  EXPECT_EQ(replies[2].status, 200);
  EXPECT_EQ(replies[2].header("Connection"), "close");
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 3U);
  EXPECT_EQ(journal[0].at("target"), "/kavlo.json?n=1");
  EXPECT_EQ(journal[1].at("target"), "/elsewhere");
  EXPECT_EQ(journal[2].at("target"), "/kavlo.json?n=3");
}

// A raw request the HTTP layer refuses, with the method and target the journal must show for it.
struct RefusalCase {
  const char* what;
  std::string request;
  int status;
  json body;
  std::string journal_method;
  std::string journal_target;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.what;
}

class SimRefusal : public testing::TestWithParam<RefusalCase> {};

// Refused before the device sees it: at once, with a JSON error, a close, and a journal line.
TEST_P(SimRefusal, AnswersAtOnceWithAJsonErrorAndJournalsTheRequest) {
  const RefusalCase& c = GetParam();
  SimulatorProcess sim({"--quiet"});
  RawClient client(sim.port(), std::chrono::seconds(3));
  ASSERT_TRUE(client.send(c.request));
  const std::optional<std::string> received = client.receive_all();
  ASSERT_TRUE(received) << "no reply at once";
  const std::vector<RawReply> replies = split_replies(*received);
  ASSERT_EQ(replies.size(), 1U) << *received;
  EXPECT_EQ(replies[0].status, c.status);
  EXPECT_EQ(replies[0].header("Content-Type"), "application/json");
  EXPECT_EQ(replies[0].header("Connection"), "close");
  // With exceptions turned off, a body that isn't JSON parses to a discarded value and fails the
  // comparison instead of throwing.
  EXPECT_EQ(json::parse(replies[0].body, nullptr, false), c.body) << replies[0].body;
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_EQ(journal[0].at("method"), c.journal_method);
  EXPECT_EQ(journal[0].at("target"), c.journal_target);
  EXPECT_EQ(journal[0].at("status"), c.status);
  // The simulator goes on serving.
  EXPECT_EQ(http_client(sim).Get(sim.path())->status, 200);
}

// Each line is about 1015 bytes, and lines are added until the total reaches bytes. For 70 * 1024
// = 71680 that takes 71 lines, 72055 bytes.
std::string many_headers(std::size_t bytes) {
  std::string headers;
  for (std::size_t i = 0; headers.size() < bytes; ++i) {
    headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  return headers;
}

// GARBAGE is journaled as the method with an empty target. The 2000000-byte POST is refused from
// its Content-Length alone, with no body sent and no credentials. A 9001-byte target exceeds 8
// KiB, and about 70 KiB of headers exceeds 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Requests, SimRefusal,
    testing::Values(
        RefusalCase{"not HTTP", "GARBAGE\r\n\r\n", 400, {{"Error", "Bad request"}}, "GARBAGE", ""},
        RefusalCase{
            "HTTP/1.1 without Host",
            "GET /kavlo.json HTTP/1.1\r\n" + std::string(admin_authorization) + "\r\n",
            400,
            {{"Error", "Bad request"}, {"Detail", "an HTTP/1.1 request needs one Host header"}},
            "GET",
            "/kavlo.json"},
        RefusalCase{"POST without Content-Length",
                    "POST /kavlo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        std::string(admin_authorization) + "\r\n{}",
                    411,
                    {{"Error", "Length required"}, {"Detail", "a POST needs a Content-Length"}},
                    "POST",
                    "/kavlo.json"},
        RefusalCase{
            "body over 1 MiB",
            "POST /kavlo.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n",
            413,
            {{"Error", "Request too large"}, {"Detail", "a body may have up to 1048576 bytes"}},
            "POST",
            "/kavlo.json"},
        RefusalCase{"request line over 8 KiB",
                    get_request("/" + std::string(9000, 'a')),
                    414,
                    {{"Error", "Request target too long"}},
                    "GET",
                    "/" + std::string(9000, 'a')},
        RefusalCase{"head over 64 KiB",
                    get_request("/kavlo.json", many_headers(70 * 1024)),
                    431,
                    {{"Error", "Request header fields too large"}},
                    "GET",
                    "/kavlo.json"}),
    kavlo::test::NameBy<&RefusalCase::what>{});

// The PUT has neither a body nor a Content-Length, so the 405 must come without waiting for one,
// and the journal must record the method as sent.
TEST(SimConnections, AnswersAMethodWithoutABodyAtOnce) {
  SimulatorProcess sim({"--quiet"});
  RawClient client(sim.port(), std::chrono::seconds(3));
  ASSERT_TRUE(client.send("PUT /kavlo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          std::string(admin_authorization) + "Connection: close\r\n\r\n"));
  const std::optional<std::string> received = client.receive_all();
  ASSERT_TRUE(received) << "no reply at once";
  const std::vector<RawReply> replies = split_replies(*received);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].status, 405);
  EXPECT_EQ(json::parse(replies[0].body), (json{{"Error", "Method not allowed"}}));
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_EQ(journal[0].at("method"), "PUT");
  EXPECT_EQ(journal[0].at("status"), 405);
}

TEST(SimConnections, SendsTheWholeDocumentWhateverRangeIsAskedFor) {
  SimulatorProcess sim({"--quiet"});
  // Ranges that are valid, overlapping, reversed or in another unit all get the plain 200 document
  // with no Content-Range.
  for (const char* range : {"bytes=0-9", "bytes=0-,0-,0-,0-", "bytes=9-1", "pages=1"}) {
    SCOPED_TRACE(range);
    httplib::Client client = http_client(sim);
    const httplib::Result result = client.Get(sim.path(), {{"Range", range}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(result->has_header("Content-Range"));
    EXPECT_TRUE(json_body(result).contains("Outputs"));
  }
}

// Clients that hold connections open without finishing a request, or idle between requests,
// hold up nobody: more of them than the simulator has workers.
TEST(SimConnections, SlowAndIdleClientsDoNotHoldUpANormalOne) {
  SimulatorProcess sim({"--quiet"});
  std::vector<std::unique_ptr<RawClient>> others;
  // Sixteen clients send a head with no blank line and never finish it.
  for (int i = 0; i < 16; ++i) {
    others.push_back(std::make_unique<RawClient>(sim.port()));
    ASSERT_TRUE(others.back()->send("GET /kavlo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  // Sixteen more clients finish one request each, read the reply and then stay connected, idle.
  for (int i = 0; i < 16; ++i) {
    others.push_back(std::make_unique<RawClient>(sim.port()));
    ASSERT_TRUE(others.back()->send(get_request("/kavlo.json")));
    const std::optional<std::string> reply = others.back()->receive();
    ASSERT_TRUE(reply && reply->starts_with("HTTP/1.1 200 OK")) << reply.value_or("no reply");
  }
  // Well within the time that the others may take.
  httplib::Client client = http_client(sim, kavlo::test::admin, std::chrono::seconds(2));
  const httplib::Result result = client.Get(sim.path());
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
}

TEST(SimConnections, ClosesAConnectionAfterTwoIdleSeconds) {
  SimulatorProcess sim({"--quiet"});
  // The four-second read limit is longer than the two-second idle close, so receive_all only
  // succeeds if the server closes first.
  RawClient client(sim.port(), std::chrono::seconds(4));
  ASSERT_TRUE(client.send(get_request("/kavlo.json")));
  // The reply, then the end of the stream, well before a read's time limit.
  const std::optional<std::string> received = client.receive_all();
  ASSERT_TRUE(received) << "the connection stayed open";
  const std::vector<RawReply> replies = split_replies(*received);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].status, 200);
  // The Keep-Alive header announces the same two-second idle limit and a cap of 100 requests.
  EXPECT_EQ(replies[0].header("Keep-Alive"), "timeout=2, max=100");
}

TEST(SimConnections, GivesAClientFiveSecondsForItsWholeRequest) {
  SimulatorProcess sim({"--quiet"});
  RawClient client(sim.port());
  ASSERT_TRUE(client.send("GET /kavlo.json HTTP/1.1\r\n"));
  // A header line every half second, until the reply comes, would go on for ten seconds.
  const auto start = std::chrono::steady_clock::now();
  // readable() turning true means the server has replied or closed, which ends the trickle. Twenty
  // lines every 500 ms would last ten seconds, twice the five allowed for a whole request.
  for (int line = 0; line < 20 && !client.readable(std::chrono::milliseconds(500)); ++line) {
    ASSERT_TRUE(client.send("X-Line-" + std::to_string(line) + ": x\r\n"));
  }
  const std::optional<std::string> reply = client.receive_all();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply);
  const std::vector<RawReply> replies = split_replies(*reply);
  ASSERT_EQ(replies.size(), 1U) << *reply;
  EXPECT_EQ(replies[0].status, 408);
  EXPECT_EQ(json::parse(replies[0].body), (json{{"Error", "Request timeout"}}));
  // Fifteen seconds leaves a margin for a busy machine over the five-second limit.
  EXPECT_LT(waited, std::chrono::seconds(15));
  std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 1U);
  // When it was answered, then the request itself.
  EXPECT_TRUE(journal[0]["time"].is_number()) << journal[0].dump();
  journal[0].erase("time");
  // The method and target come from the request line, and user is null because no Authorization
  // header was sent before the timeout.
  EXPECT_EQ(journal[0], (json{{"method", "GET"},
                              {"target", "/kavlo.json"},
                              {"user", nullptr},
                              {"status", 408},
                              {"body", ""}}));
}

// The kernel completes connections while the simulator can't accept them (here: it is stopped),
// up to the listen backlog.
TEST(SimConnections, QueuesManyConnectionsItHasNotTakenYet) {
  SimulatorProcess sim({"--quiet"});
  constexpr int count = 100;
  // A stopped process can't call accept, so only the kernel can complete these connections.
  ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    // Resumes the simulator on every way out, failed assertions included, so that it can still be
    // stopped at the end.
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{sim.pid()};

  std::vector<int> sockets;
  struct CloseAll {
    std::vector<int>& fds;
    // Declared after resume, so it is destroyed first: the sockets close before the simulator
    // resumes.
    ~CloseAll() {
      for (const int fd : fds) {
        ::close(fd);
      }
    }
  } close_all{sockets};
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(sim.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect returns at once. A handshake still running shows up as EINPROGRESS.
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is only read when connect has failed, because || short-circuits.
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS);
    pending.push_back({fd, POLLOUT, 0});
  }
  // A connection whose handshake is refused waits for a SYN resent after a second or more.
  int connected = 0;
  // The deadline is short of a second, so a connection counts only if its first handshake was
  // accepted into the backlog.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(::poll(pending.data(), pending.size(), 100), 0);
    std::erase_if(pending, [&](const pollfd& p) {
      if (p.revents == 0) {
        return false;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      connected += error == 0 ? 1 : 0;
      return true;
    });
  }
  EXPECT_EQ(connected, count);
}

}  // namespace
