// The control records that JsonDevice, Fleet and switch_and_confirm hand to `on_control`: one per
// control document sent, with its outcome, against real HTTP servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/http_test_server.hpp"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::CannedReply;
using test::HttpTestServer;
using test::RecordedRequest;

// Read-write credentials. secret_free checks every record for the password "secret", so a leak
// into a record's URL or message would fail the test.
const Credentials admin{"admin", "secret"};

// Builds a status reply with four outputs, each showing `state` as both State and Action, under an
// Agent that carries `serial`.
std::string status_document(const std::string& serial, int state) {
  ordered_json outputs = ordered_json::array();
  for (int id = 1; id <= 4; ++id) {
    outputs.push_back(
        {{"ID", id}, {"Name", "socket"}, {"State", state}, {"Action", state}, {"Delay", 0}});
  }
  return ordered_json{
      {"Agent", {{"DeviceName", "pdu"}, {"SerialNumber", serial}, {"NumOutputs", 4}}},
      {"Outputs", outputs}}
      .dump();
}

// A device whose status shows every output in `state`, and that answers a control document
// with `post`.
test::RequestHandler device(std::string serial, CannedReply post, int state = 0) {
  // Captures the serial and reply by value, so the handler holds its own copies after device()
  // returns.
  return
      [serial = std::move(serial), post = std::move(post), state](const RecordedRequest& request) {
        // Each POST gets the canned reply; in these tests a POST is the control document. Every
        // other request, such as the identity read at construction, gets a status document.
        if (request.method == "POST") {
          return post;
        }
        return CannedReply{.status = 200, .body = status_document(serial, state)};
      };
}

// Collects records from the thread of the operation.
struct Records {
  // Guards `taken`. Several devices in one Fleet or switch_and_confirm can share one Records, so
  // each push holds the lock.
  std::mutex mutex;
  std::vector<ControlRecord> taken;

  // The callback captures `this`, so the Records must outlive every device that was given the
  // sink.
  std::function<void(const ControlRecord&)> sink() {
    return [this](const ControlRecord& record) {
      const std::lock_guard lock(mutex);
      taken.push_back(record);
    };
  }
};

// True when "secret" appears in neither the URL nor the message of the record.
bool secret_free(const ControlRecord& record) {
  return record.url.find("secret") == std::string::npos &&
         record.message.find("secret") == std::string::npos;
}

// One reply to the control document and the record it must produce. `post.status` is also the
// status the record must carry.
struct ReplyCase {
  std::string name;
  CannedReply post;
  ControlOutcome outcome;
  std::string message;
};

class ControlRecordOfAReply : public testing::TestWithParam<ReplyCase> {};

// Sends one control document and checks that it alone produced a record. The record's fields must
// come from the device, the request and the reply.
TEST_P(ControlRecordOfAReply, TellsTheOutcomeOfTheOneDocumentSent) {
  const ReplyCase& c = GetParam();
  HttpTestServer server(device("KS-1", c.post));
  Records records;
  Kavlo pdu(server.url(), {.auth_rw = admin, .on_control = records.sink()});
  const auto before = std::chrono::system_clock::now();
  // Refused and failed replies make set_outputs throw. Only the record matters here, so the
  // exception is swallowed.
  try {
    pdu.set_outputs({{3, ACTION::OFF}, {1, ACTION::ON}});
  } catch (const std::exception&) {
  }
  // The identity read at construction and any other read make no record.
  static_cast<void>(pdu.get_outputs());
  // Exactly one record: the construction read and the later get_outputs add none.
  ASSERT_EQ(records.taken.size(), 1u);
  const ControlRecord& record = records.taken.front();
  EXPECT_EQ(record.outcome, c.outcome);
  EXPECT_EQ(record.message, c.message);
  EXPECT_EQ(record.status, c.post.status);
  EXPECT_EQ(record.url, server.url());
  EXPECT_EQ(record.serial_number, "KS-1");
  // The action map keeps the order the actions were given in, 3 before 1.
  EXPECT_EQ(record.actions, (ActionMap{{3, ACTION::OFF}, {1, ACTION::ON}}));
  // record.time is wall-clock time, bounded by a time taken before the call and one taken after
  // the record is read.
  EXPECT_GE(record.time, before);
  EXPECT_LE(record.time, std::chrono::system_clock::now());
  EXPECT_TRUE(secret_free(record));
}

// A 200 reply with a JSON body is accepted with an empty message. A 403 or 400 is refused with the
// device's words. A body that isn't JSON fails although its status is 200.
INSTANTIATE_TEST_SUITE_P(Replies, ControlRecordOfAReply,
                         testing::Values(ReplyCase{"Accepted",
                                                   {.status = 200, .body = R"({"done": true})"},
                                                   ControlOutcome::accepted,
                                                   ""},
                                         ReplyCase{"RefusedWithTheDevicesWords",
                                                   {.status = 403, .body = "{}"},
                                                   ControlOutcome::refused,
                                                   "Insufficient permissions to write"},
                                         ReplyCase{"RefusedAsSyntax",
                                                   {.status = 400, .body = "{}"},
                                                   ControlOutcome::refused,
                                                   "Control command syntax error"},
                                         ReplyCase{"FailedOnAnUnreadableReply",
                                                   {.status = 200, .body = "<html>"},
                                                   ControlOutcome::failed,
                                                   "Response does not contain valid json"}),
                         test::NameBy<&ReplyCase::name>());

// A transport failure still produces a record, a write stopped before sending doesn't, and a hook
// that throws doesn't spoil the switch.
TEST(ControlRecord, ATransportFailureIsRecordedAndADocumentNeverSentIsNot) {
  std::string url;
  {
    // The server starts and is destroyed within this scope, so its URL is left with no server
    // behind it.
    HttpTestServer gone(device("KS-1", {}));
    url = gone.url();
  }
  Records records;
  // Never initialised: no identity read, so no serial number.
  Kavlo unreachable(
      url, {.auth_rw = admin, .skip_init = true, .timeout = 5s, .on_control = records.sink()});
  // With skip_init the first exchange is the control document itself, so the connection fails
  // there and that failure is recorded.
  EXPECT_THROW(unreachable.set_output(2, ACTION::TOGGLE), TransportError);
  ASSERT_EQ(records.taken.size(), 1u);
  EXPECT_EQ(records.taken[0].outcome, ControlOutcome::failed);
  EXPECT_EQ(records.taken[0].serial_number, std::nullopt);
  // Status 0 means no HTTP reply came. The message names the URL that couldn't be reached.
  EXPECT_EQ(records.taken[0].status, 0);
  EXPECT_NE(records.taken[0].message.find(url), std::string::npos) << records.taken[0].message;
  EXPECT_EQ(records.taken[0].actions, (ActionMap{{2, ACTION::TOGGLE}}));

  // Read-only credentials: refused before sending, so nothing to record.
  HttpTestServer server(device("KS-2", {.status = 200, .body = "{}"}));
  // With only read credentials, set_output throws AuthError before any POST. The count stays at
  // the one record from the transport failure.
  Kavlo read_only(server.url(), {.auth_r = admin, .on_control = records.sink()});
  EXPECT_THROW(read_only.set_output(1, ACTION::ON), AuthError);
  EXPECT_EQ(records.taken.size(), 1u);
  // A hook that throws changes nothing of the switch.
  Kavlo throwing(server.url(), {.auth_rw = admin, .on_control = [](const ControlRecord&) {
                                  throw std::runtime_error("disk full");
                                }});
  EXPECT_NO_THROW(throwing.set_output(1, ACTION::ON));
}

// Two of the three members share one sink and the third has no hook, so only two records appear
// although three documents go out.
TEST(ControlRecord, AFleetRecordsEachMembersDocumentWithItsSerialNumber) {
  HttpTestServer taking(device("KS-A", {.status = 200, .body = "{}"}));
  HttpTestServer refusing(device("KS-B", {.status = 401, .body = "{}"}));
  HttpTestServer silent(device("KS-C", {.status = 200, .body = "{}"}));
  Records records;
  Fleet fleet({{taking.url(), {.auth_rw = admin, .on_control = records.sink()}},
               {refusing.url(), {.auth_rw = admin, .on_control = records.sink()}},
               {silent.url(), {.auth_rw = admin}}});
  // The callback gets each member's index and identity and returns its actions: SHORT_OFF on
  // output index+1, so member KS-A gets output 1.
  const auto results = fleet.set_outputs([](std::size_t index, const DeviceIdentity&) {
    return ActionMap{{static_cast<OutputId>(index + 1), ACTION::SHORT_OFF}};
  });
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(records.taken.size(), 2u);
  // The test doesn't rely on the order records arrive in, so it sorts them by serial number first.
  // Every record here has a serial number, because each device was read at construction.
  std::sort(records.taken.begin(), records.taken.end(),
            [](const ControlRecord& a, const ControlRecord& b) {
              return *a.serial_number < *b.serial_number;
            });
  EXPECT_EQ(records.taken[0].serial_number, "KS-A");
  EXPECT_EQ(records.taken[0].outcome, ControlOutcome::accepted);
  EXPECT_EQ(records.taken[0].actions, (ActionMap{{1, ACTION::SHORT_OFF}}));
  EXPECT_EQ(records.taken[1].serial_number, "KS-B");
  EXPECT_EQ(records.taken[1].outcome, ControlOutcome::refused);
  // A 401 to the control document is recorded as refused, with the invalid-credentials message.
  EXPECT_EQ(records.taken[1].message, "Invalid Username or Password");
  EXPECT_EQ(records.taken[1].url, refusing.url());
}

// switch_and_confirm records each document once, with the final verdict from the readings rather
// than the reply alone. Refused documents stay refused.
TEST(ControlRecord, ConfirmedSwitchingRecordsEachDocumentOnceWithWhatTheReadingsShowed) {
  // The first device's relays follow the document; the second's never move.
  int first_state = 0;
  // Guards first_state, which the POST writes and the status GETs read.
  std::mutex mutex;
  HttpTestServer following([&](const RecordedRequest& request) {
    const std::lock_guard lock(mutex);
    if (request.method == "POST") {
      // The POST turns every output on, so later readings show output 2 switched.
      first_state = 1;
      return CannedReply{.status = 200, .body = "{}"};
    }
    return CannedReply{.status = 200, .body = status_document("KS-1", first_state)};
  });
  // This device accepts the document, but its status keeps every output at 0.
  HttpTestServer stuck(device("KS-2", {.status = 200, .body = "{}"}));
  HttpTestServer refusing(device("KS-3", {.status = 403, .body = "{}"}));
  Records records;
  const auto member = [&records](const std::string& url) {
    // `bound` is how long the member is watched. Its 300 ms appears as "0.3 s" in the miss line.
    return ConfirmMember{
        .member = {.url = url, .options = {.auth_rw = admin, .on_control = records.sink()}},
        .bound = 300ms};
  };
  const std::vector<ConfirmResult> results =
      switch_and_confirm({member(following.url()), member(stuck.url()), member(refusing.url())},
                         [](std::size_t, const DeviceIdentity&) {
                           // Every member is asked to turn output 2 on.
                           return ActionMap{{2, ACTION::ON}};
                         });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].confirmed());
  EXPECT_FALSE(results[1].confirmed());
  // One record per document, in the members' order, each with its final outcome.
  ASSERT_EQ(records.taken.size(), 3u);
  // A confirmed switch has an empty message.
  EXPECT_EQ(records.taken[0].outcome, ControlOutcome::confirmed);
  EXPECT_EQ(records.taken[0].message, "");
  EXPECT_EQ(records.taken[0].serial_number, "KS-1");
  EXPECT_EQ(records.taken[1].outcome, ControlOutcome::unconfirmed);
  // The unconfirmed record carries the miss line and the 200 status of the accepted POST.
  EXPECT_EQ(records.taken[1].message, "Output 2 is still off after 0.3 s (asked ON)");
  EXPECT_EQ(records.taken[1].status, 200);
  // The refused document is recorded as refused, not as unconfirmed.
  EXPECT_EQ(records.taken[2].outcome, ControlOutcome::refused);
  EXPECT_EQ(records.taken[2].message, "Insufficient permissions to write");
  // outcome_name gives the word for an outcome, here "unconfirmed".
  EXPECT_EQ(std::string(outcome_name(records.taken[1].outcome)), "unconfirmed");
}

}  // namespace
}  // namespace kavlo
