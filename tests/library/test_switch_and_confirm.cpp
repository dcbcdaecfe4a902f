// Confirmed switching against real servers on 127.0.0.1: in-process HTTP servers and a scripted
// HTTPS server that plays a device whose relays follow its control document a few readings late.

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/expect_failure.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_server.hpp"
#include "support/test_certificates.hpp"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::CannedReply;
using test::HttpTestServer;
using test::RawConnection;
using test::RawServer;
using test::RecordedRequest;
using test::TestCertificates;
using Clock = std::chrono::steady_clock;

const Credentials admin{"admin", "admin"};

// A device of four outputs (1 and 3 on, 2 and 4 off) whose relays take the actions of a control
// document once `lag` status reads have come after it; output `stuck` never moves. It answers a
// GET with its status, a POST with {"done": true}, and keeps the methods in order.
class Relays {
 public:
  explicit Relays(std::string name, int lag = 0, std::optional<OutputId> stuck = std::nullopt)
      : name_(std::move(name)), lag_(lag), stuck_(stuck) {}

  std::string answer(const std::string& method, const std::string& body) {
    const std::lock_guard lock(mutex_);
    methods_.push_back(method);
    if (method == "POST") {
      pending_ = ordered_json::parse(body)["Outputs"];
      reads_left_ = lag_;
      return R"({"done": true})";
    }
    if (!pending_.is_null() && reads_left_-- <= 0) {
      for (const ordered_json& entry : pending_) {
        const OutputId id = entry["ID"].get<OutputId>();
        const int action = entry["Action"].get<int>();
        int& state = state_.at(static_cast<std::size_t>(id - 1));
        if (id != stuck_) {
          state = action == to_int(ACTION::TOGGLE) ? 1 - state : action;
        }
      }
      pending_ = nullptr;
    }
    ordered_json outputs = ordered_json::array();
    for (std::size_t i = 0; i < state_.size(); ++i) {
      outputs.push_back({{"ID", i + 1},
                         {"Name", "socket"},
                         {"State", state_[i]},
                         {"Action", state_[i]},
                         {"Delay", 0}});
    }
    return ordered_json{
        {"Agent", {{"DeviceName", name_}, {"SerialNumber", "SN-" + name_}, {"NumOutputs", 4}}},
        {"Outputs", outputs}}
        .dump();
  }

  [[nodiscard]] std::vector<std::string> methods() const {
    const std::lock_guard lock(mutex_);
    return methods_;
  }

  // An in-process HTTP server's handler for this device.
  test::RequestHandler handler() {
    return [this](const RecordedRequest& request) {
      return CannedReply{.status = 200, .body = answer(request.method, request.body)};
    };
  }

 private:
  mutable std::mutex mutex_;
  std::string name_;
  int lag_;
  std::optional<OutputId> stuck_;
  std::array<int, 4> state_{1, 0, 1, 0};
  ordered_json pending_;
  int reads_left_ = 0;
  std::vector<std::string> methods_;
};

ConfirmMember member(std::string url, std::chrono::milliseconds bound = 10s,
                     JsonDeviceOptions options = {.auth_rw = admin}) {
  return {.member = {.url = std::move(url), .options = std::move(options)}, .bound = bound};
}

Fleet::DecideActions actions(ActionMap map) {
  return [map](std::size_t, const DeviceIdentity&) { return map; };
}

OUTPUT reading(int id, int state) {
  return OUTPUT{.ID = id,
                .Name = "socket",
                .State = state,
                .Action = state == 1 ? ACTION::ON : ACTION::OFF,
                .Delay = 0};
}

const std::vector<std::string> get_post = {"GET", "POST"};

std::vector<std::string> with_gets(std::vector<std::string> methods, std::size_t gets) {
  methods.insert(methods.end(), gets, "GET");
  return methods;
}

TEST(SwitchAndConfirm, SendsOneControlDocumentAndConfirmsByTheReadingsAfterIt) {
  Relays first("first", /*lag=*/2);
  Relays second("second");
  HttpTestServer first_server(first.handler());
  HttpTestServer second_server(second.handler());
  std::vector<std::pair<std::size_t, ConfirmStep>> steps;
  std::vector<std::size_t> decided;
  const std::vector<ConfirmResult> results = switch_and_confirm(
      {member(first_server.url()), member(second_server.url())},
      [&decided](std::size_t index, const DeviceIdentity& identity) {
        decided.push_back(index);
        EXPECT_EQ(identity.NumOutputs, 4);
        return ActionMap{{3, ACTION::OFF}, {2, ACTION::ON}, {4, ACTION::NOCHANGE}};
      },
      {.parallel = 1, .on_step = [&steps](std::size_t index, ConfirmStep step) {
         steps.emplace_back(index, step);
       }});
  ASSERT_EQ(results.size(), 2u);
  for (const ConfirmResult& result : results) {
    EXPECT_EQ(result.failure, nullptr);
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(result.misses.empty());
    EXPECT_TRUE(result.confirmed());
    // The switched outputs only, in the actions' order.
    EXPECT_EQ(result.readings, (std::vector<OUTPUT>{reading(3, 0), reading(2, 1)}));
  }
  EXPECT_EQ(decided, (std::vector<std::size_t>{0, 1}));
  // The first device's relays moved at its third reading after the switch; each device was read
  // no more once its outputs were confirmed.
  EXPECT_EQ(first.methods(), with_gets(get_post, 3));
  EXPECT_EQ(second.methods(), with_gets(get_post, 1));
  EXPECT_EQ(steps,
            (std::vector<std::pair<std::size_t, ConfirmStep>>{{0, ConfirmStep::reading_identity},
                                                              {1, ConfirmStep::reading_identity},
                                                              {0, ConfirmStep::deciding},
                                                              {0, ConfirmStep::switching},
                                                              {1, ConfirmStep::deciding},
                                                              {1, ConfirmStep::switching},
                                                              {0, ConfirmStep::confirming},
                                                              {1, ConfirmStep::confirming}}));
}

TEST(SwitchAndConfirm, NamesEachOutputThatMissedInWordsAndReadsNothingAfterTheBound) {
  Relays relays("stuck", /*lag=*/0, /*stuck=*/3);
  HttpTestServer server(relays.handler());
  ConfirmMember given = member(server.url(), 300ms);
  ConfirmMember typed = member(server.url(), 300ms);
  typed.bound_text = "0.30";
  const Clock::time_point start = Clock::now();
  const std::vector<ConfirmResult> results =
      switch_and_confirm({given}, actions({{3, ACTION::OFF}, {2, ACTION::ON}}));
  const auto took = Clock::now() - start;
  ASSERT_EQ(results.size(), 1u);
  const ConfirmResult& result = results.front();
  EXPECT_EQ(result.failure, nullptr);
  EXPECT_TRUE(result.accepted);
  EXPECT_FALSE(result.confirmed());
  EXPECT_EQ(result.misses,
            (std::vector<OutputMiss>{{.id = 3,
                                      .asked = ACTION::OFF,
                                      .reason = OutputMiss::Reason::still,
                                      .message = "Output 3 is still on after 0.3 s (asked OFF)"}}));
  EXPECT_EQ(result.readings, (std::vector<OUTPUT>{reading(3, 1), reading(2, 1)}));
  // At most the readings at 100 ms, 250 ms and the bound: none after it; a busy machine may
  // leave time for fewer, but never for none.
  const std::vector<std::string> methods = relays.methods();
  ASSERT_GE(methods.size(), 3u);
  EXPECT_LE(methods.size(), 5u);
  EXPECT_EQ(methods, with_gets(get_post, methods.size() - 2));
  EXPECT_LT(took, 10s);

  // The bound as the user wrote it.
  Relays again("stuck again", /*lag=*/0, /*stuck=*/3);
  HttpTestServer again_server(again.handler());
  typed.member.url = again_server.url();
  const ConfirmResult typed_result =
      switch_and_confirm({typed}, actions({{3, ACTION::OFF}})).front();
  ASSERT_EQ(typed_result.misses.size(), 1u);
  EXPECT_EQ(typed_result.misses.front().message, "Output 3 is still on after 0.30 s (asked OFF)");
}

TEST(SwitchAndConfirm, AToggleIsReadBeforeSwitchingOnlyWhenAsked) {
  Relays relays("toggle");
  HttpTestServer server(relays.handler());
  const ConfirmResult result =
      switch_and_confirm({member(server.url())}, actions({{1, ACTION::TOGGLE}}),
                         {.read_before = true})
          .front();
  EXPECT_TRUE(result.confirmed());
  EXPECT_EQ(result.readings, (std::vector<OUTPUT>{reading(1, 0)}));
  EXPECT_EQ(relays.methods(), (std::vector<std::string>{"GET", "GET", "POST", "GET"}));

  // Without a reading before, there is no state to toggle from: nothing is sent.
  Relays unread("unread");
  HttpTestServer unread_server(unread.handler());
  const ConfirmResult refused =
      switch_and_confirm({member(unread_server.url())}, actions({{1, ACTION::TOGGLE}})).front();
  EXPECT_FALSE(refused.accepted);
  test::expect_failure<KavloException>([&] { std::rethrow_exception(refused.failure); },
                                       "Output 1 has no State to toggle from");
  EXPECT_EQ(unread.methods(), (std::vector<std::string>{"GET"}));
}

TEST(SwitchAndConfirm, AFailedMemberFailsAloneAndOneDeviceNamedTwiceIsNeverSwitched) {
  Relays relays("alone");
  HttpTestServer server(relays.handler());
  const test::RefusingPort refusing;
  const std::vector<ConfirmResult> results = switch_and_confirm(
      {member("http://127.0.0.1:" + std::to_string(refusing.port()) + "/kavlo.json"),
       member(server.url())},
      actions({{2, ACTION::ON}}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].failure, nullptr);
  EXPECT_FALSE(results[0].accepted);
  EXPECT_TRUE(results[1].confirmed());

  Relays twice("twice");
  HttpTestServer twice_server(twice.handler());
  try {
    (void)switch_and_confirm({member(twice_server.url()), member(twice_server.url())},
                             actions({{2, ACTION::ON}}));
    ADD_FAILURE() << "switched one device twice";
  } catch (const SameDevice& same) {
    EXPECT_EQ(same.first(), 0u);
    EXPECT_EQ(same.second(), 1u);
  }
  EXPECT_EQ(twice.methods(), (std::vector<std::string>{"GET", "GET"}));
}

// A signal during the wait: the device took its control document, its outputs aren't all
// confirmed, and nothing is read after the signal.
TEST(SwitchAndConfirm, AStopSignalEndsTheWaitAndNothingIsReadAfterIt) {
  Relays relays("stopped", /*lag=*/0, /*stuck=*/3);
  std::atomic<std::size_t> requests_at_signal{0};
  HttpTestServer server([&](const RecordedRequest& request) {
    CannedReply reply{.status = 200, .body = relays.answer(request.method, request.body)};
    if (relays.methods().size() == 4) {  // the second reading after the switch
      requests_at_signal = 4;
      ::kill(::getpid(), SIGUSR1);
    }
    return reply;
  });
  StopSignals stop({SIGUSR1});
  const ConfirmResult result =
      switch_and_confirm({member(server.url(), 30s)}, actions({{3, ACTION::OFF}, {2, ACTION::ON}}),
                         {.stop = &stop})
          .front();
  EXPECT_EQ(stop.caught(), SIGUSR1);
  EXPECT_TRUE(result.accepted);
  test::expect_failure<StoppedUnconfirmed>(
      [&] { std::rethrow_exception(result.failure); },
      "Stopped by SIGUSR1 after the device accepted the switch: output 3 not confirmed");
  EXPECT_EQ(requests_at_signal.load(), 4u);
  EXPECT_EQ(relays.methods().size(), 4u);
}

// One fleet for the whole run: a single full TLS handshake, and every later exchange resumes its
// session, however many readings the wait takes.
TEST(SwitchAndConfirm, MakesOneFullTlsHandshakeAndResumesTheSessionForEveryReading) {
  TestCertificates certs;
  Relays relays("tls", /*lag=*/3);
  std::atomic<int> resumed{0};
  RawServer server(
      [&](RawConnection& c) {
        const std::string request = c.read_request();
        resumed += c.resumed_tls_session() ? 1 : 0;
        const std::size_t head_end = request.find("\r\n\r\n");
        const std::string body = head_end == std::string::npos ? "" : request.substr(head_end + 4);
        c.send(
            test::http_reply(200, "OK", relays.answer(request.substr(0, request.find(' ')), body)));
      },
      certs.server());
  const ConfirmResult result =
      switch_and_confirm(
          {member(server.url(), 10s, {.auth_rw = admin, .verify = certs.ca_file().string()})},
          actions({{1, ACTION::TOGGLE}}), {.read_before = true})
          .front();
  EXPECT_TRUE(result.confirmed());
  // Read before, identity, control, then four readings: the relays moved at the fourth.
  EXPECT_EQ(relays.methods(),
            (std::vector<std::string>{"GET", "GET", "POST", "GET", "GET", "GET", "GET"}));
  EXPECT_EQ(server.connections(), 7);
  EXPECT_EQ(resumed.load(), 6);
}

}  // namespace
}  // namespace kavlo
