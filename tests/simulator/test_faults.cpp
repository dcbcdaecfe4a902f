// kavlo-sim's faults on demand, seen by real clients: httplib and raw sockets on 127.0.0.1.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_client.hpp"
#include "support/case_names.hpp"
#include "support/simulator_process.hpp"

namespace {

using kavlo::test::http_client;
using kavlo::test::SimulatorProcess;
using nlohmann::json;

// Starts kavlo-sim with --fault options and checks each fault as a client sees it, through httplib
// or through RawConnection, which reads and writes raw bytes. Each test launches its own
// SimulatorProcess, sends one or a few requests, then reads sim.journal() to see what the
// simulator recorded for each one. The parameterized SimAnsweringFault covers faults that still
// send a complete reply. Separate tests cover huge, drip, drop and hang, which stretch, cut off or
// withhold the reply. In the journal, a null "status" marks a request that got no answer. Every
// POST in this file sends empty_control.
constexpr const char* empty_control = R"({"Outputs": []})";

// Any method other than "GET" goes out as a POST of empty_control with an empty content type, so a
// case's method must be "GET" or "POST" for the journal's "method" check to match.
httplib::Result send(httplib::Client& client, const std::string& method, const std::string& path) {
  return method == "GET" ? client.Get(path) : client.Post(path, empty_control, "");
}

using RawConnection = kavlo::test::RawClient;

// One row per fault. args go to the simulator, with --quiet added after them. A body of
// std::nullopt means only that the reply must be a status document holding "Outputs".
struct AnswerCase {
  const char* what;
  std::vector<std::string> args;
  std::string method;
  int status;
  std::string content_type;
  std::optional<std::string> body;  // absent: a status document
};

// gtest finds this overload and prints a failing case by its what label instead of the struct's
// bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.what;
}

class SimAnsweringFault : public testing::TestWithParam<AnswerCase> {};

// Exactly one request is sent, so the journal must hold exactly one line, carrying the fault's
// status and the request's method.
TEST_P(SimAnsweringFault, AnswersEveryRequestOfItsMethodsWithoutCheckingCredentials) {
  const AnswerCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.emplace_back("--quiet");
  SimulatorProcess sim(args);
  // No credentials are sent. A fault answers anyway, unless --fault-method leaves this method to
  // the device, which then refuses with 401.
  httplib::Client client = http_client(sim, std::nullopt);
  const httplib::Result result = send(client, c.method, sim.path());
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, c.status);
  EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
  if (c.body) {
    EXPECT_EQ(result->body, *c.body);
  } else {
    // The drip case ends here: its body arrives slowly but whole, so it parses as the usual
    // document.
    EXPECT_TRUE(kavlo::test::json_body(result).contains("Outputs"));
  }
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 1U);
  EXPECT_EQ(journal[0].at("status"), c.status);
  EXPECT_EQ(journal[0].at("method"), c.method);
}

// The exact page that the not-json fault must send, compared byte for byte.
const std::string not_json_page =
    "<!DOCTYPE html>\n<html><head><title>Kavlo</title></head>"
    "<body><h1>Kavlo</h1><p>This page is not a JSON document.</p></body></html>\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimAnsweringFault,
    testing::Values(AnswerCase{"status, default body",
                               {"--fault", "status:503"},
                               "GET",
                               503,
                               "application/json",
                               R"({"Error":"Simulated fault","Status":503})"},
                    AnswerCase{"status, HTML body",
                               {"--fault", "status:401", "--fault-body", "<html>denied</html>"},
                               "POST",
                               401,
                               "text/html; charset=utf-8",
                               "<html>denied</html>"},
                    AnswerCase{"status, JSON body and chosen type",
                               {"--fault", "status:200", "--fault-body", "true",
                                "--fault-content-type", "text/plain"},
                               "GET",
                               200,
                               "text/plain",
                               "true"},
                    AnswerCase{"not-json",
                               {"--fault", "not-json"},
                               "POST",
                               200,
                               "text/html; charset=utf-8",
                               not_json_page},
                    AnswerCase{"empty", {"--fault", "empty"}, "GET", 200, "application/json", ""},
                    AnswerCase{"drip, fast",
                               {"--fault", "drip", "--drip-interval", "0.001", "--outputs", "1"},
                               "GET",
                               200,
                               "application/json",
                               std::nullopt},
                    AnswerCase{"limited to POST, GET unaffected",
                               {"--fault", "status:500", "--fault-method", "POST"},
                               "GET",
                               401,  // no credentials, so the device itself refuses
                               "application/json",
                               R"({"Error":"Authentication required"})"},
                    AnswerCase{"limited to GET, POST unaffected",
                               {"--fault", "empty", "--fault-method", "GET"},
                               "POST",
                               401,
                               "application/json",
                               R"({"Error":"Authentication required"})"}),
    kavlo::test::NameBy<&AnswerCase::what>{});

// No --huge-size is given, so the body must be exactly 20 MiB. The size is reached with a
// "Padding" string made only of 'x', so the reply still parses and still reports 8 outputs.
TEST(SimFault, HugeStreamsAPaddedStatusDocumentOfTheGivenSize) {
  SimulatorProcess sim({"--fault", "huge", "--quiet"});
  httplib::Client client = http_client(sim);
  const httplib::Result result = client.Get(sim.path());
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body.size(), 20U * 1024 * 1024);
  const json document = kavlo::test::json_body(result);
  EXPECT_EQ(document.at("Agent").at("NumOutputs"), 8);
  EXPECT_EQ(document.at("Padding").get<std::string>().find_first_not_of('x'), std::string::npos);
}

// A reply larger than the largest send buffer that the kernel gives a socket, and than a
// client's receive buffer while it reads slowly, so that its writes wait for the client.
std::uint64_t larger_than_socket_buffers() {
  // Fallback when tcp_wmem can't be read or parsed, for example without procfs.
  std::uint64_t largest = 4 * 1024 * 1024;
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::uint64_t low = 0;
  std::uint64_t usual = 0;
  std::uint64_t high = 0;
  // The file holds the minimum, default and maximum send buffer sizes. Only the maximum is used.
  if (limits >> low >> usual >> high) {
    largest = high;
  }
  // A margin of 1 MiB above the largest buffer. For example, a file holding "4096 16384 4194304"
  // gives 4194304 + 1048576 = 5242880 bytes.
  return largest + 1024 * 1024;
}

// With --send-timeout 1, this shows the timeout applies to a stalled write, not to the whole
// reply. In the slow phase, at most 30 reads of 32 KiB are made, about 960 KiB. That is far less
// than the reply, so the server waits many times yet must still deliver every byte.
TEST(SimFault, HugeGoesWholeToAClientThatReadsSlowlyButSteadily) {
  const std::uint64_t size = larger_than_socket_buffers();
  SimulatorProcess sim(
      {"--fault", "huge", "--huge-size", std::to_string(size), "--send-timeout", "1", "--quiet"});
  RawConnection connection(sim.port());
  connection.send_get(sim.path());
  // First 32 KiB a tenth of a second for three times the send timeout, while the server's
  // writes wait for room: the client never pauses for more than a tenth of the send timeout,
  // yet the server's buffer has room for a whole write only now and then. Then the rest.
  const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::string received;
  for (;;) {
    const bool slow = std::chrono::steady_clock::now() < slow_until;
    const std::optional<std::string> piece =
        slow ? connection.receive(32 * 1024) : connection.receive();
    // std::nullopt means the read failed or timed out, so the server stopped sending before
    // closing.
    ASSERT_TRUE(piece) << "no more after " << received.size() << " bytes";
    // An empty piece is the end of the stream: the server closed after its reply.
    if (piece->empty()) {
      break;
    }
    received += *piece;
    if (slow) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::vector<kavlo::test::RawReply> replies = kavlo::test::split_replies(received);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body.size(), size);
}

// Nothing is read for four seconds, so the server's writes stay blocked past the one-second send
// timeout. receive_all then drains whatever was buffered up to the close. That data must start
// with the status line but be shorter than the body alone.
TEST(SimFault, HugeIsCutOffOnceItsClientStopsTakingIt) {
  const std::uint64_t size = larger_than_socket_buffers();
  SimulatorProcess sim(
      {"--fault", "huge", "--huge-size", std::to_string(size), "--send-timeout", "1", "--quiet"});
  RawConnection connection(sim.port());
  connection.send_get(sim.path());
  // The send timeout, and room for a busy machine.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::optional<std::string> received = connection.receive_all();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->rfind("HTTP/1.1 200 OK\r\n", 0), 0U);
  EXPECT_LT(received->size(), size);
}

// With --drip-interval 0.1, the head is read until its blank line. Content-Length must already be
// present, so the length is announced before the slow body.
TEST(SimFault, DripSendsTheDocumentByteByByte) {
  SimulatorProcess sim({"--fault", "drip", "--drip-interval", "0.1", "--quiet"});
  RawConnection connection(sim.port());
  connection.send_get(sim.path());
  std::string received;
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const std::optional<std::string> piece = connection.receive();
    ASSERT_TRUE(piece && !piece->empty()) << "no headers";
    received += *piece;
    header_end = received.find("\r\n\r\n");
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << received;
  EXPECT_NE(received.find("Content-Length: "), std::string::npos) << received;
  // header_end + 4 skips the CRLFCRLF. Body bytes that came in with the head are kept but don't
  // count as reads.
  std::string body = received.substr(header_end + 4);
  int reads = 0;
  while (body.size() < 8) {
    const std::optional<std::string> piece = connection.receive();
    ASSERT_TRUE(piece && !piece->empty()) << "the drip stopped";
    body += *piece;
    ++reads;
  }
  EXPECT_EQ(body.substr(0, 8), "{\"Agent\"");
  // Eight bytes a tenth of a second apart can't come in fewer than a few reads.
  EXPECT_GE(reads, 3);
}

// The raw client sees the end of stream with no bytes at all. httplib reports the same thing as a
// Read error.
TEST(SimFault, DropClosesTheConnectionWithoutAReply) {
  SimulatorProcess sim({"--fault", "drop", "--quiet"});
  RawConnection connection(sim.port());
  connection.send_get(sim.path());
  EXPECT_EQ(connection.receive(), std::optional<std::string>(""));

  httplib::Client client = http_client(sim);
  const httplib::Result result = client.Get(sim.path());
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::Read);
  // One line per dropped request. The second one, from httplib, has no status because nothing was
  // answered.
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 2U);
  EXPECT_TRUE(journal[1].at("status").is_null());
}

// The fault is limited to POST, so the GET is answered normally. The POST gets nothing within the
// one-second client timeout, yet it still has a journal line with a null status.
TEST(SimFault, HangNeverAnswers) {
  SimulatorProcess sim({"--fault", "hang", "--fault-method", "POST", "--quiet"});
  httplib::Client client = http_client(sim, kavlo::test::admin, std::chrono::seconds(1));
  EXPECT_EQ(client.Get(sim.path())->status, 200);
  const httplib::Result result = client.Post(sim.path(), empty_control, "");
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::Read);
  const std::vector<json> journal = sim.journal();
  ASSERT_EQ(journal.size(), 2U);
  EXPECT_EQ(journal[1].at("method"), "POST");
  EXPECT_TRUE(journal[1].at("status").is_null());
}

// The descriptors that a running process has open.
std::size_t open_files_of(pid_t pid) {
  // Counts the entries of /proc/<pid>/fd. The error_code overloads keep failures from throwing: an
  // unreadable directory simply ends the loop, with whatever count was reached.
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// The 40 connections each open a descriptor in the simulator. Leaving the inner block destroys the
// clients and closes their sockets, and the simulator must notice and release every one.
TEST(SimFault, AHangingRequestEndsWhenItsClientGoes) {
  SimulatorProcess sim({"--fault", "hang", "--quiet"});
  // The count at rest, before any client connects.
  const std::size_t before = open_files_of(sim.pid());
  constexpr std::size_t hanging = 40;  // far more than the simulator's workers
  {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (std::size_t i = 0; i < hanging; ++i) {
      clients.push_back(std::make_unique<RawConnection>(sim.port()));
      clients.back()->send_get(sim.path());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim.journal().size() < hanging && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every request has been read once it has its journal line, so the descriptor count below is
    // meaningful. If the assertion fails, the clients still close as the block unwinds.
    ASSERT_EQ(sim.journal().size(), hanging);
    EXPECT_GE(open_files_of(sim.pid()), before + hanging);
  }
  // The clients have closed their connections: so does the simulator, soon.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_files_of(sim.pid()) > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open_files_of(sim.pid()), before);
  // A further request hangs as before.
  RawConnection again(sim.port(), std::chrono::seconds(1));
  again.send_get(sim.path());
  // After the one-second read limit, std::nullopt means a timeout, whereas an empty string would
  // have meant a close.
  EXPECT_EQ(again.receive(), std::nullopt);  // no reply, no close: it hangs
}

// A reply that never ends must not keep the simulator from stopping by itself.
TEST(SimFault, HangingAndDrippingRepliesEndWhenTheSimulatorStops) {
  for (const std::vector<std::string>& fault :
       {std::vector<std::string>{"--fault", "hang"},
        std::vector<std::string>{"--fault", "drip", "--drip-interval", "0.5"}}) {
    SCOPED_TRACE(fault.at(1));
    std::vector<std::string> args = fault;
    // The client below waits up to 30 seconds, so a failed result within the test means the
    // simulator ended the reply itself. It must then exit with status 0 within ten seconds.
    args.insert(args.end(), {"--stop-after", "1", "--quiet"});
    SimulatorProcess sim(args);
    httplib::Client client = http_client(sim, kavlo::test::admin, std::chrono::seconds(30));
    const httplib::Result result = client.Get(sim.path());
    EXPECT_FALSE(result);  // cut off when the simulator stopped
    EXPECT_EQ(sim.wait_for_exit(std::chrono::seconds(10)), std::optional<int>(0));
  }
}

}  // namespace
