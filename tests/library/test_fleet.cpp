// The fleet against real servers on 127.0.0.1: kavlo-sim processes, in-process HTTP and HTTPS
// servers, scripted servers that hang, and host names whose lookup hangs (the slow lookup shim
// is preloaded).

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/expect_failure.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_server.hpp"
#include "support/simulator_process.hpp"
#include "support/slow_lookup.hpp"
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
using test::RefusingPort;
using test::SimulatorProcess;
using test::TestCertificates;
using Clock = std::chrono::steady_clock;

// Used as write credentials by default in member(), which also allows reads.
const Credentials admin{"admin", "admin"};

// A status document of a device named `name` with outputs 1 to 4.
std::string status_document(const std::string& name) {
  // Outputs 1 and 3 start on (State 1, Action 1) and 2 and 4 off; the serial number is "SN-"
  // followed by the name, so two servers built with the same name look like one device.
  return R"({"Agent": {"DeviceName": ")" + name + R"(", "SerialNumber": "SN-)" + name +
         R"(", "NumOutputs": 4}, "Outputs": [)"
         R"({"ID": 1, "Name": "a", "State": 1, "Action": 1},)"
         R"({"ID": 2, "Name": "b", "State": 0, "Action": 0},)"
         R"({"ID": 3, "Name": "c", "State": 1, "Action": 1},)"
         R"({"ID": 4, "Name": "d", "State": 0, "Action": 0}],)"
         R"( "Network": {"Mac": "00:11"}})";
}

// A device named `name`: its status for GET, `{"done": NAME}` for POST.
test::RequestHandler device(std::string name) {
  // A POST answers with the server's name, so a write's result shows which server took it; every
  // other method gets the status document.
  return [name](const RecordedRequest& request) {
    if (request.method == "POST") {
      return CannedReply{.status = 200, .body = R"({"done": ")" + name + R"("})"};
    }
    return CannedReply{.status = 200, .body = status_document(name)};
  };
}

// Passing options replaces the default whole, so `{}` gives a member with no credentials at all.
FleetMember member(std::string url, JsonDeviceOptions options = {.auth_rw = admin}) {
  return FleetMember{.url = std::move(url), .options = std::move(options)};
}

// The methods of the requests the server recorded, in the order they arrived.
std::vector<std::string> methods(const HttpTestServer& server) {
  std::vector<std::string> result;
  for (const RecordedRequest& request : server.requests()) {
    result.push_back(request.method);
  }
  return result;
}

std::vector<std::string> methods(const SimulatorProcess& sim) {
  std::vector<std::string> result;
  // The simulator keeps one journal entry per request, each with its method under "method".
  for (const auto& line : sim.journal()) {
    result.push_back(line["method"].get<std::string>());
  }
  return result;
}

// Rethrows a member's failure for expect_failure.
template <class Value>
void rethrow(const MemberResult<Value>& result) {
  // On success the failed assertion returns from this void function, so rethrow_exception is never
  // reached with an empty pointer.
  ASSERT_FALSE(result.ok()) << "the member succeeded";
  std::rethrow_exception(result.failure);
}

// The type and message of the failure of `call`, to compare a fleet's with a JsonDevice's.
struct Failure {
  std::string type;
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Compares failures by their dynamic type's name and their message; a failure not derived from
// std::exception is not caught here and leaves the function.
Failure failure_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return {typeid(error).name(), error.what()};
  }
}

template <class Call>
Failure failure_of_call(Call&& call) {
  try {
    call();
  } catch (...) {
    return failure_of(std::current_exception());
  }
  // "none" marks a call that did not throw, so it can never equal a real failure.
  return {"none", ""};
}

TEST(Fleet, ReadsEveryMemberInMemberOrderOnTheCallingThread) {
  SimulatorProcess sim({"--outputs", "2", "--name", "sim rack"});
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<FleetMember> members;
  std::vector<std::thread::id> threads;
  // Records the thread of every exchange of every member, to check they all ran on the calling
  // thread.
  const auto log = [&threads](const ExchangeRecord&) {
    threads.push_back(std::this_thread::get_id());
  };
  for (int i = 0; i < 5; ++i) {
    servers.push_back(std::make_unique<HttpTestServer>(device("rack " + std::to_string(i))));
    members.push_back(member(servers.back()->url(), {.auth_r = admin, .on_exchange = log}));
  }
  // The simulator goes in at index 2, so the expected names run rack 0, rack 1, sim rack, rack 2,
  // rack 3, rack 4.
  members.insert(members.begin() + 2, member(sim.url(), {.auth_rw = admin, .on_exchange = log}));
  Fleet fleet(std::move(members));
  ASSERT_EQ(fleet.size(), 6U);

  const std::vector<MemberResult<DeviceStatus>> status = fleet.read_status();
  ASSERT_EQ(status.size(), 6U);
  const std::vector<std::string> names = {"rack 0", "rack 1", "sim rack",
                                          "rack 2", "rack 3", "rack 4"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(status[i].ok());
    EXPECT_EQ(status[i].value->identity.DeviceName, names[i]);
    // The simulator was started with two outputs; the status document gives every other member
    // four.
    EXPECT_EQ(status[i].value->outputs.size(), i == 2 ? 2U : 4U);
    // info keeps the status document's other sections but not Outputs.
    EXPECT_FALSE(status[i].value->info.contains("Outputs"));
    EXPECT_TRUE(status[i].value->info.contains("Agent"));
  }
  EXPECT_EQ(status[0].value->identity.SerialNumber, "SN-rack 0");
  EXPECT_EQ(status[0].value->identity.NumOutputs, 4);
  EXPECT_EQ(status[0].value->info.dump(),
            R"({"Agent":{"DeviceName":"rack 0","SerialNumber":"SN-rack 0","NumOutputs":4},)"
            R"("Network":{"Mac":"00:11"}})");
  // Index 3 is rack 2; its output 3 has State 1 and Action 1, which is ACTION::ON.
  EXPECT_EQ(status[3].value->outputs[2],
            (OUTPUT{.ID = 3, .Name = "c", .State = 1, .Action = ACTION::ON}));

  // get_info gives what JsonDevice::get_info gives.
  const std::vector<MemberResult<ordered_json>> info = fleet.get_info();
  ASSERT_EQ(info.size(), 6U);
  // A separate client on the simulator gives the Agent section to compare with the fleet's.
  Kavlo single(sim.url(), {.auth_r = admin, .skip_init = true});
  ASSERT_TRUE(info[2].ok());
  EXPECT_EQ(info[2].value->at("Agent"), single.get_info().at("Agent"));
  EXPECT_EQ(*info[4].value, status[4].value->info);

  // One read exchange per member and operation, each logged on this thread.
  for (const auto& server : servers) {
    // Two GETs per HTTP server: one for read_status, one for get_info.
    EXPECT_EQ(methods(*server), (std::vector<std::string>{"GET", "GET"}));
  }
  // Three GETs: the fleet's two and the one made by `single`.
  EXPECT_EQ(methods(sim), (std::vector<std::string>{"GET", "GET", "GET"}));
  // Six members times two operations; `single` has no on_exchange, so its request is not counted.
  EXPECT_EQ(threads.size(), 12U);
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(),
                          [](std::thread::id id) { return id == std::this_thread::get_id(); }));
}

TEST(Fleet, AFailingMemberFailsAloneAsAJsonDeviceWould) {
  TestCertificates certs;
  HttpTestServer good_a(device("a"));
  HttpTestServer good_b(device("b"));
  HttpTestServer refusing(
      [](const RecordedRequest&) { return CannedReply{.status = 401, .body = "{}"}; });
  HttpTestServer self_signed(device("self"), certs.self_signed());
  HttpTestServer not_json(
      [](const RecordedRequest&) { return CannedReply{.status = 200, .body = "<html/>"}; });
  // Reads the request and then never answers, so only a timeout can end the exchange.
  RawServer hanging([](RawConnection& c) {
    c.read_request();
    c.hang();
  });
  RefusingPort down;
  const std::string missing_ca = (certs.dir() / "missing.pem").string();

  // Each row is one member of the same fleet, so a failure in one row is checked not to spill into
  // the others.
  const struct {
    const char* name;
    FleetMember member;
    const char* message;  // the expected failure's message, none for a member that works
  } cases[] = {
      {"good", member(good_a.url()), nullptr},
      {"down", member("http://127.0.0.1:" + std::to_string(down.port()) + "/kavlo.json"),
       "Cannot reach http://127.0.0.1:{port}/kavlo.json: Connection refused"},
      {"401", member(refusing.url()), "Invalid Username or Password"},
      {"hangs", member(hanging.url(), {.auth_rw = admin, .timeout = 300ms}),
       "Exchange with http://127.0.0.1:{port}/kavlo.json timed out after 0.3 seconds"},
      {"bad certificate", member(self_signed.url()), "Invalid certificate"},
      {"certificate path missing",
       member(self_signed.url(), {.auth_rw = admin, .verify = missing_ca}), nullptr},
      {"not JSON", member(not_json.url()), "Response does not contain valid json"},
      {"no credentials", member(good_a.url(), {}), "No auth provided."},
      {"no scheme", member("127.0.0.1/kavlo.json"),
       "Invalid device URL '127.0.0.1/kavlo.json': no scheme, expected http:// or https://"},
      {"good too", member(good_b.url()), nullptr},
  };
  std::vector<FleetMember> members;
  for (const auto& c : cases) {
    members.push_back(c.member);
  }
  Fleet fleet(std::move(members));
  const std::vector<MemberResult<DeviceStatus>> results = fleet.read_status();
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // "certificate path missing" has no message yet is not expected to work; only rows whose name
    // starts with "good" and have no message succeed.
    const bool works = c.message == nullptr && std::string(c.name).starts_with("good");
    ASSERT_EQ(results[i].ok(), works);
    if (works) {
      // The two working members are told apart by the device name their server reports.
      EXPECT_EQ(results[i].value->identity.DeviceName, c.name == std::string("good") ? "a" : "b");
      continue;
    }
    EXPECT_FALSE(results[i].value.has_value());
    // Exactly what the same read on a JsonDevice throws.
    const Failure expected = failure_of_call([&] {
      // Building the JsonDevice inside the call also catches failures its constructor throws, such
      // as a bad URL or a missing CA path.
      Kavlo single(c.member.url, c.member.options);
      (void)single.get_outputs();
    });
    EXPECT_EQ(failure_of(results[i].failure), expected);
    if (c.message != nullptr) {
      std::string message = c.message;
      if (const auto at = message.find("{port}"); at != std::string::npos) {
        // The placeholder appears only in row 1, the refusing port, and row 3, the hanging server,
        // so the index alone picks the port.
        const std::uint16_t port = i == 1 ? down.port() : hanging.port();
        // 6 is the length of "{port}".
        message.replace(at, 6, std::to_string(port));
      }
      EXPECT_EQ(expected.message, message);
    }
  }
  // The TLS cause stays nested in the fleet's failure too.
  try {
    // Row 4 is the self-signed server; its AuthError has to carry the TLS error nested inside it.
    rethrow(results[4]);
  } catch (const AuthError& error) {
    EXPECT_THROW(std::rethrow_if_nested(error), std::runtime_error);
  }
  // Row 5's message names the missing CA file, so it is checked here instead of in the table.
  test::expect_failure<CertificateSettingError>(
      [&] { rethrow(results[5]); },
      "Certificate file or directory '" + missing_ca + "' does not exist");
}

TEST(Fleet, KeepsTheBoundOnConcurrentExchanges) {
  // Each bound is tried in turn; the test holds a bound of 0 to one exchange at a time.
  for (const std::size_t parallel : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
    SCOPED_TRACE(parallel);
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    // Counts the exchanges in progress, raises `most` to the highest count seen, and sleeps 100ms
    // so that exchanges which can overlap do.
    const auto counting = [&](const RecordedRequest& request) {
      const int now = ++active;
      int seen = most.load();
      // compare_exchange_weak reloads `seen` when it fails, so the loop ends once `most` is at
      // least `now`, even when other threads race it.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100ms);
      --active;
      return device("counted")(request);
    };
    // A server of its own for each member: only the fleet limits how many exchanges overlap.
    std::vector<std::unique_ptr<HttpTestServer>> servers;
    std::vector<FleetMember> members;
    for (int i = 0; i < 6; ++i) {
      servers.push_back(std::make_unique<HttpTestServer>(counting));
      members.push_back(member(servers.back()->url()));
    }
    Fleet fleet(std::move(members), {.parallel = parallel});
    const auto results = fleet.get_outputs(
        [](std::size_t, const DeviceIdentity&) { return std::vector<OutputId>{1}; });
    for (const auto& result : results) {
      EXPECT_TRUE(result.ok());
    }
    const int bound = parallel == 0 ? 1 : static_cast<int>(parallel);
    EXPECT_LE(most.load(), bound);
    if (bound > 1) {
      // With 6 members of 100ms each and room for 3, a peak of 1 would mean the fleet ran them one
      // by one.
      EXPECT_GT(most.load(), 1);  // the exchanges did overlap
    }
  }
}

TEST(Fleet, StreamsEachResultInMemberOrderAsSoonAsItAndThoseBeforeItHaveEnded) {
  // One place: each member's result is handed over before the next member is contacted.
  std::vector<std::string> events;
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<FleetMember> members;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<HttpTestServer>(device("m" + std::to_string(i))));
    members.push_back(member(servers.back()->url(),
                             {.auth_rw = admin, .on_exchange = [&events, i](const ExchangeRecord&) {
                                events.push_back("exchange " + std::to_string(i));
                              }}));
  }
  Fleet fleet(std::move(members), {.parallel = 1});
  const auto select = [](std::size_t, const DeviceIdentity&) { return std::vector<OutputId>{2}; };
  fleet.stream_outputs(select, [&events](std::size_t index, MemberResult<std::vector<OUTPUT>>&& r) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value->at(0).ID, OutputId{2});
    events.push_back("result " + std::to_string(index));
  });
  // Each member makes two exchanges, reading its identity and then its outputs, before its result
  // is handed over, and only then is the next member contacted.
  EXPECT_EQ(events, (std::vector<std::string>{"exchange 0", "exchange 0", "result 0", "exchange 1",
                                              "exchange 1", "result 1", "exchange 2", "exchange 2",
                                              "result 2"}));

  // Several places, the first member the slowest: the others wait for it, then follow in order.
  const auto slow = [](const RecordedRequest& request) {
    std::this_thread::sleep_for(300ms);
    return device("slow")(request);
  };
  servers.clear();
  members.clear();
  servers.push_back(std::make_unique<HttpTestServer>(slow));
  members.push_back(member(servers.back()->url()));
  for (int i = 0; i < 5; ++i) {
    servers.push_back(std::make_unique<HttpTestServer>(device("fast")));
    members.push_back(member(servers.back()->url()));
  }
  // The table above shows that a member with no credentials fails without an answer, so index 6 is
  // the one failure.
  members.push_back(member("http://127.0.0.1:0/x", {}));  // no credentials: fails
  Fleet wide(std::move(members), {.parallel = 3});
  std::vector<std::size_t> order;
  wide.stream_info([&order](std::size_t index, MemberResult<ordered_json>&& result) {
    EXPECT_EQ(result.ok(), index != 6) << index;
    order.push_back(index);
  });
  // Member 0 is the slowest, yet its result still comes first, and the fast members' results wait
  // behind it.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(Fleet, AStreamsSinkThatThrowsIsNotCalledAgainAndItsFailureComesOnceAllHaveEnded) {
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<FleetMember> members;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<HttpTestServer>(device("m")));
    members.push_back(member(servers.back()->url()));
  }
  Fleet fleet(std::move(members), {.parallel = 2});
  std::vector<std::size_t> handed;
  // The sink throws on index 1; stream_status passes on that logic_error only after every job has
  // ended.
  EXPECT_THROW(fleet.stream_status([&handed](std::size_t index, MemberResult<DeviceStatus>&&) {
    handed.push_back(index);
    if (index == 1) {
      throw std::logic_error("full");
    }
  }),
               std::logic_error);
  // Indexes 2 and 3 were not handed over once the sink had thrown.
  EXPECT_EQ(handed, (std::vector<std::size_t>{0, 1}));
  for (const auto& server : servers) {
    // Jobs 2 and 3 still made their read although their results were never handed over.
    EXPECT_EQ(methods(*server), (std::vector<std::string>{"GET"}));  // every job ran to its end
  }
}

TEST(Fleet, AHungMemberCostsOnlyItsOwnTimeout) {
  RawServer hanging([](RawConnection& c) {
    c.read_request();
    c.hang();
  });
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<Clock::duration> answered;
  const Clock::time_point start = Clock::now();
  // Long enough for six exchanges on a busy machine, which the others must not wait beyond.
  constexpr std::chrono::seconds hung_timeout{5};
  std::vector<FleetMember> members{
      member(hanging.url(), {.auth_rw = admin, .timeout = hung_timeout})};
  for (int i = 0; i < 6; ++i) {
    servers.push_back(std::make_unique<HttpTestServer>(device("rack")));
    members.push_back(
        member(servers.back()->url(), {.auth_rw = admin, .on_exchange = [&](const ExchangeRecord&) {
                                         // The time each good member's exchange ended, counted
                                         // from the start of the test.
                                         answered.push_back(Clock::now() - start);
                                       }}));
  }
  // Two places: the hung member holds one for its whole timeout, the others share the other.
  Fleet fleet(std::move(members), {.parallel = 2});
  const auto results = fleet.read_status();
  const Clock::duration total = Clock::now() - start;
  test::expect_failure<TimeoutError>(
      [&] { rethrow(results[0]); },
      "Exchange with " + hanging.url() + " timed out after 5 seconds");
  ASSERT_EQ(answered.size(), 6U);
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].ok());
    // Every good member answered before the hung member's timeout ran out, so none was queued
    // behind it.
    EXPECT_LT(answered[i - 1], hung_timeout) << "a member waited for the hung one";
  }
  // Two places means the hung member's five seconds run beside the others instead of after them.
  EXPECT_LT(total, 2 * hung_timeout);  // its own timeout, and a margin for a busy machine
}

TEST(Fleet, TheDeadlineEndsEveryMemberInTime) {
  RawServer hanging([](RawConnection& c) {
    c.read_request();
    c.hang();
  });
  HttpTestServer queued(device("queued"));
  HttpTestServer quick(device("quick"));
  const Clock::time_point start = Clock::now();
  // One place: the member queued behind the hung one only gets it after the deadline, which
  // leaves the quick one room on a busy machine.
  constexpr std::chrono::seconds deadline{4};
  Fleet fleet({member(quick.url()), member(hanging.url(), {.auth_rw = admin, .timeout = 30s}),
               member(queued.url()), member(hanging.url(), {.auth_rw = admin, .timeout = 1s})},
              {.parallel = 1, .deadline = start + deadline});
  const auto results = fleet.read_status();
  const Clock::duration total = Clock::now() - start;
  EXPECT_TRUE(results[0].ok());
  test::expect_failure<TimeoutError>(
      [&] { rethrow(results[1]); },
      "Exchange with " + hanging.url() + " did not end before the deadline");
  test::expect_failure<TimeoutError>(
      [&] { rethrow(results[2]); },
      "Exchange with " + queued.url() + " did not end before the deadline");
  // The queued member's server recorded nothing, so its request was never sent.
  EXPECT_TRUE(queued.requests().empty()) << "sent after the deadline";
  test::expect_failure<TimeoutError>(
      [&] { rethrow(results[3]); },
      "Exchange with " + hanging.url() + " did not end before the deadline");
  // The hung member could only have been ended by the deadline; the 50ms allows for clock
  // granularity.
  EXPECT_GE(total, deadline - 50ms);
  EXPECT_LT(total, 2 * deadline);  // the deadline, and a margin for a busy machine
}

TEST(Fleet, AnExchangeTimeoutBeforeTheDeadlineKeepsItsOwnMessage) {
  RawServer hanging([](RawConnection& c) {
    c.read_request();
    c.hang();
  });
  Fleet fleet({member(hanging.url(), {.auth_rw = admin, .timeout = 1s})},
              {.deadline = Clock::now() + 60s});
  const auto results = fleet.read_status();
  test::expect_failure<TimeoutError>(
      [&] { rethrow(results[0]); }, "Exchange with " + hanging.url() + " timed out after 1 second");
}

TEST(Fleet, HungNameLookupsCostOnlyTheirOwnTimeout) {
  // The slow host's lookup only hangs when the shim is preloaded; without it the test would check
  // nothing.
  ASSERT_TRUE(test::slow_lookup_shim_loaded()) << "run through ctest, which preloads the shim";
  SimulatorProcess sim({"--outputs", "2"});
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<FleetMember> members;
  for (int i = 0; i < 6; ++i) {
    // Members 0, 2 and 4 use the host whose lookup hangs, and members 1, 3 and 5 are servers of
    // their own.
    if (i % 2 == 0) {
      members.push_back(member("http://" + std::string(test::slow_host) + "/kavlo.json",
                               {.auth_rw = admin, .timeout = 1s}));
    } else {
      // Each its own device, with a serial number of its own.
      servers.push_back(std::make_unique<HttpTestServer>(device("rack " + std::to_string(i))));
      // The working members use a host name too, so each one's lookup runs beside the hung ones.
      members.push_back(member(servers.back()->url("/kavlo.json", "localhost")));
    }
  }
  members.push_back(member(sim.url()));
  Fleet fleet(std::move(members));
  const Clock::time_point start = Clock::now();
  const auto results = fleet.set_outputs([](std::size_t, const DeviceIdentity&) {
    return ActionMap{{1, ACTION::OFF}};
  });
  const Clock::duration total = Clock::now() - start;
  ASSERT_EQ(results.size(), 7U);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      test::expect_failure<TimeoutError>([&] { rethrow(results[i]); },
                                         "Resolving slow.kavlo.test timed out after 1 second");
    } else {
      ASSERT_TRUE(results[i].ok());
      // The POST's answer carries the server's name, so each member's write reached its own
      // server.
      EXPECT_EQ((*results[i].value)["done"], "rack " + std::to_string(i));
    }
  }
  EXPECT_TRUE(results[6].ok());
  EXPECT_EQ(methods(sim), (std::vector<std::string>{"GET", "POST"}));
  // Each slow member's own second, and a margin for a busy machine below the lookups' 8 seconds.
  EXPECT_LT(total, 1s + 5s);
}

TEST(Fleet, SetOutputsPostsOnceAndOnlyWhereItMay) {
  SimulatorProcess sim({"--outputs", "4"});
  // Answers reads normally but fails the write with a server error.
  HttpTestServer refusing_post([](const RecordedRequest& request) {
    return request.method == "POST" ? CannedReply{.status = 500, .body = "{}"}
                                    : CannedReply{.status = 200, .body = status_document("r")};
  });
  HttpTestServer read_only(device("ro"));
  HttpTestServer dropping_post([](const RecordedRequest& request) {
    // Takes the control document, then answers nothing the client can use.
    return request.method == "POST" ? CannedReply{.status = 200, .body = "not json"}
                                    : CannedReply{.status = 200, .body = status_document("d")};
  });
  Fleet fleet({member(sim.url()), member(refusing_post.url()),
               member(read_only.url(), {.auth_r = admin}), member(dropping_post.url())});
  std::vector<std::size_t> asked;
  // Toggles every odd output up to NumOutputs; four outputs give IDs 1 and 3.
  const auto results = fleet.set_outputs([&](std::size_t index, const DeviceIdentity& identity) {
    asked.push_back(index);
    ActionMap actions;
    for (OutputId id = 1; id <= identity.NumOutputs; id += 2) {
      actions.set(id, ACTION::TOGGLE);
    }
    return actions;
  });
  ASSERT_EQ(results.size(), 4U);
  ASSERT_TRUE(results[0].ok());
  EXPECT_TRUE(results[0].value->is_object());
  // The 500 answer to the POST becomes a CommunicationError.
  test::expect_failure<CommunicationError>([&] { rethrow(results[1]); },
                                           "Communication with device failed");
  // This member has read credentials only, so its write fails before any control document is sent.
  test::expect_failure<AuthError>([&] { rethrow(results[2]); },
                                  "cannot write, without write access");
  test::expect_failure<CommunicationError>([&] { rethrow(results[3]); },
                                           "Response does not contain valid json");
  // Sorted so that the check does not depend on the order in which the callback ran for each
  // member.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3}));

  // One identity read and at most one control document each; none without write access.
  EXPECT_EQ(methods(sim), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(methods(refusing_post), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(methods(read_only), (std::vector<std::string>{"GET"}));
  EXPECT_EQ(methods(dropping_post), (std::vector<std::string>{"GET", "POST"}));
  // The control document lists only the toggled outputs 1 and 3.
  EXPECT_EQ(refusing_post.requests()[1].body,
            R"({"Outputs": [{"ID": 1, "Action": 4}, {"ID": 3, "Action": 4}]})");
  // The simulator switched: outputs 1 and 3 start on and were toggled off.
  Kavlo check(sim.url(), {.auth_r = admin});
  // Outputs 1 and 3 started on in the simulator; toggling them turned them off.
  EXPECT_EQ(*check.get_output(1).State, 0);
  EXPECT_EQ(*check.get_output(3).State, 0);
}

TEST(Fleet, SetOutputsSendsNothingWhenTwoMembersAreOneDevice) {
  HttpTestServer one(device("one"));
  HttpTestServer twin(device("one"));  // another device with the same serial number
  HttpTestServer other(device("other"));
  const std::string port_and_path = one.url().substr(one.url().rfind(':') + 1);
  const struct {
    const char* name;
    std::vector<std::string> urls;
    std::size_t first;
    std::size_t second;
    SameDevice::Evidence evidence;
    std::string shared;
  } cases[] = {
      {"one address, two spellings",
       {other.url(), one.url(), "http://[::ffff:127.0.0.1]:" + port_and_path},
       1,
       2,
       SameDevice::Evidence::address,
       "127.0.0.1:" + port_and_path},
      {"one serial number, two devices",
       {one.url(), other.url(), twin.url()},
       0,
       2,
       SameDevice::Evidence::serial_number,
       "SN-one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FleetMember> members;
    for (const std::string& url : c.urls) {
      members.push_back(member(url));
    }
    Fleet fleet(std::move(members));
    try {
      (void)fleet.set_outputs([](std::size_t, const DeviceIdentity&) {
        return ActionMap{{1, ACTION::TOGGLE}};
      });
      // Reached only if set_outputs returned without throwing SameDevice.
      ADD_FAILURE() << "the set was not refused";
    } catch (const SameDevice& same) {
      EXPECT_EQ(same.first(), c.first);
      EXPECT_EQ(same.second(), c.second);
      EXPECT_EQ(same.evidence(), c.evidence);
      EXPECT_EQ(same.shared(), c.shared);
      EXPECT_EQ(same.first_url(), c.urls[c.first]);
      EXPECT_EQ(same.second_url(), c.urls[c.second]);
    }
    // The identity reads only: no member was sent a control document.
    for (const HttpTestServer* server : {&one, &twin, &other}) {
      for (const std::string& method : methods(*server)) {
        EXPECT_EQ(method, "GET");
      }
    }
  }
  // Reads are never refused.
  Fleet readers({member(one.url()), member(twin.url())});
  for (const auto& result : readers.read_status()) {
    EXPECT_TRUE(result.ok());
  }
}

TEST(Fleet, ACallbackThatThrowsEndsOnlyItsMembersJob) {
  HttpTestServer first(device("first"));
  HttpTestServer second(device("second"));
  HttpTestServer third(device("third"));
  Fleet fleet({member(first.url()), member(second.url()), member(third.url())});

  // Index 0 throws before its outputs are read; index 1 asks for 3 then 1; index 2 asks for 9,
  // which the device does not have.
  const auto outputs = fleet.get_outputs([](std::size_t index, const DeviceIdentity& identity) {
    if (index == 0) {
      throw std::invalid_argument("nothing to read of " + identity.DeviceName);
    }
    return index == 1 ? std::vector<OutputId>{3, 1} : std::vector<OutputId>{2, 9};
  });
  test::expect_failure<std::invalid_argument>([&] { rethrow(outputs[0]); },
                                              "nothing to read of first");
  ASSERT_TRUE(outputs[1].ok());
  ASSERT_EQ(outputs[1].value->size(), 2U);
  // The outputs come back in the order the callback asked for them, 3 before 1.
  EXPECT_EQ(*(*outputs[1].value)[0].ID, 3);
  EXPECT_EQ(*(*outputs[1].value)[1].ID, 1);
  test::expect_failure<UnknownOutputId>([&] { rethrow(outputs[2]); }, "Invalid output ID");
  // The identity, then the outputs; nothing more after the callback failed.
  EXPECT_EQ(methods(first), (std::vector<std::string>{"GET"}));
  EXPECT_EQ(methods(second), (std::vector<std::string>{"GET", "GET"}));
  EXPECT_EQ(methods(third), (std::vector<std::string>{"GET", "GET"}));

  // Another identity read each; only the members whose callback returned get a POST.
  const auto written = fleet.set_outputs([](std::size_t index, const DeviceIdentity&) {
    if (index == 1) {
      throw std::runtime_error("no plan for this one");
    }
    return ActionMap{{2, ACTION::ON}};
  });
  EXPECT_TRUE(written[0].ok());
  test::expect_failure<std::runtime_error>([&] { rethrow(written[1]); }, "no plan for this one");
  EXPECT_TRUE(written[2].ok());
  // The lists count from the first operation: the first member adds a GET and a POST to its one
  // GET, and the second member only a GET.
  EXPECT_EQ(methods(first), (std::vector<std::string>{"GET", "GET", "POST"}));
  EXPECT_EQ(methods(second), (std::vector<std::string>{"GET", "GET", "GET"}));
  EXPECT_EQ(methods(third), (std::vector<std::string>{"GET", "GET", "GET", "POST"}));
}

// An operation on some members: only they are reached, their results in the order given, and
// `decide` and SameDevice name them by their index in the fleet.
TEST(Fleet, ReadsAndSwitchesOnlyTheMembersItIsGiven) {
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<FleetMember> members;
  for (const char* name : {"zero", "one", "two"}) {
    servers.push_back(std::make_unique<HttpTestServer>(device(name)));
    members.push_back(member(servers.back()->url()));
  }
  Fleet fleet(std::move(members));
  // The results follow the order given, member 2 then member 0, and member 1 is never contacted.
  const auto statuses = fleet.read_status({2, 0});
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].value->identity.DeviceName, "two");
  EXPECT_EQ(statuses[1].value->identity.DeviceName, "zero");
  EXPECT_TRUE(servers[1]->requests().empty());

  std::vector<std::size_t> decided;
  // Only member 1 is switched, and decide is passed its index in the fleet, not its position in
  // the list given.
  const auto written = fleet.set_outputs(
      [&decided](std::size_t index, const DeviceIdentity&) {
        decided.push_back(index);
        return ActionMap{{1, ACTION::OFF}};
      },
      {1});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(*written[0].value, (ordered_json{{"done", "one"}}));
  EXPECT_EQ(decided, (std::vector<std::size_t>{1}));
  EXPECT_EQ(methods(*servers[0]), (std::vector<std::string>{"GET"}));
  EXPECT_EQ(methods(*servers[1]), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(methods(*servers[2]), (std::vector<std::string>{"GET"}));

  // A member named twice, or one past the end, fails the call before anything is sent.
  EXPECT_THROW((void)fleet.read_status({0, 0}), std::invalid_argument);
  EXPECT_THROW((void)fleet.read_status({3}), std::out_of_range);
  EXPECT_THROW((void)fleet.set_outputs(
                   [](std::size_t, const DeviceIdentity&) { return ActionMap{}; }, {1, 3}),
               std::out_of_range);
  EXPECT_TRUE(fleet.read_status({}).empty());
  // Member 1 still has only its earlier GET and POST, so the refused calls sent nothing.
  EXPECT_EQ(methods(*servers[1]), (std::vector<std::string>{"GET", "POST"}));

  // Members 0 and 2 share a URL; whatever order they are given in, SameDevice names the lower
  // index first.
  Fleet twice({member(servers[0]->url()), member(servers[1]->url()), member(servers[0]->url())});
  try {
    (void)twice.set_outputs([](std::size_t, const DeviceIdentity&) { return ActionMap{}; },
                            {2, 1, 0});
    ADD_FAILURE() << "switched one device twice";
  } catch (const SameDevice& same) {
    EXPECT_EQ(same.first(), 0u);
    EXPECT_EQ(same.second(), 2u);
  }
}

TEST(Fleet, LoadsTheTrustStoreOfEachSettingOnce) {
  TestCertificates certs;
  // A copy of the CA file that goes away after the first operation.
  const std::filesystem::path ca = certs.dir() / "fleet-ca.pem";
  // A copy lets the test delete the CA file without touching the shared certificates.
  std::filesystem::copy_file(certs.ca_file(), ca);
  std::vector<std::unique_ptr<HttpTestServer>> servers;
  std::vector<FleetMember> members;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<HttpTestServer>(device("tls"), certs.server()));
    // Three members name the same CA file and the fourth names the CA directory.
    const Verify verify = i < 3 ? Verify(ca.string()) : Verify(certs.ca_dir().string());
    members.push_back(member(servers.back()->url(), {.auth_rw = admin, .verify = verify}));
  }
  Fleet fleet(std::move(members));
  for (const auto& result : fleet.get_info()) {
    EXPECT_TRUE(result.ok());
  }
  // Removing the file makes any later attempt to load it fail.
  std::filesystem::remove(ca);
  // A new JsonDevice loads the store, and now fails; the fleet loaded it once.
  EXPECT_THROW(Kavlo(servers[0]->url(), {.auth_rw = admin, .verify = ca.string()}),
               CertificateSettingError);
  // The fleet still works although the file is gone, so it did not load it again for this
  // operation.
  for (const auto& result : fleet.get_info()) {
    EXPECT_TRUE(result.ok());
  }
}

TEST(Fleet, ResumesEachMembersTlsSessionUnderItsOwnSettingOnly) {
  TestCertificates certs;
  std::atomic<int> resumed{0};
  const std::string document = status_document("tls");
  RawServer server(
      [&](RawConnection& c) {
        c.read_request();
        // Counts the connections on which the client resumed an earlier TLS session.
        resumed += c.resumed_tls_session() ? 1 : 0;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) +
               "\r\nConnection: close\r\n\r\n" + document);
      },
      certs.server());
  // Two members at the same URL, one checking the certificate and one not: a session the
  // unchecked member made must never let the checked one skip its check, and the other way round.
  Fleet fleet({member(server.url(), {.auth_rw = admin, .verify = certs.ca_file().string()}),
               member(server.url(), {.auth_rw = admin, .verify = false})},
              {.parallel = 1});
  for (const auto& result : fleet.get_outputs([](std::size_t, const DeviceIdentity&) {
         return std::vector<OutputId>{1, 2};
       })) {
    EXPECT_TRUE(result.ok());
  }
  // The server closes every connection, so each member's identity read and outputs read take one
  // each: four in all.
  EXPECT_EQ(server.connections(), 4);
  EXPECT_EQ(resumed.load(), 2);  // each member's second exchange, and neither's first
}

// The requests a raw server read, without the empty reads of a client that had left.
std::vector<std::string> sent(const RawServer& server) {
  std::vector<std::string> requests = server.requests();
  // A client that closed a kept connection leaves an empty read behind, which is dropped here.
  std::erase(requests, std::string());
  return requests;
}

TEST(Fleet, AMembersReadsShareOneConnectionWhereTheDeviceKeepsItOpen) {
  const std::string document = status_document("kept");
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) + "\r\n";
  // Each case: what the device does on its first and on its later connections.
  struct Case {
    const char* name;
    std::function<void(RawConnection&, int connection)> script;
    int connections;  // that the member's two reads took
    bool ok;          // whether the member's job succeeded
  };
  // Answers each request on the connection until the client stops sending or a send fails.
  const auto answer_all = [&](RawConnection& c, int) {
    while (!c.read_request().empty() && c.send(reply + "\r\n" + document)) {
    }
  };
  const Case cases[] = {
      {"kept open", answer_all, 1, true},
      {"closed by the reply",
       [&](RawConnection& c, int) {
         c.read_request();
         c.send(reply + "Connection: close\r\n\r\n" + document);
       },
       2, true},
      {"closed before answering",
       [&](RawConnection& c, int connection) {
         c.read_request();
         c.send(reply + "\r\n" + document);
         if (connection == 0) {
           c.read_request();  // and closes without a word
         }
       },
       2, true},
      {"closed in the reply",
       [&](RawConnection& c, int) {
         c.read_request();
         c.send(reply + "\r\n" + document);
         c.read_request();
         c.send("HTTP/1.1 200 OK\r\nContent-Le");
       },
       1, false},
  };
  TestCertificates certs;
  for (const bool tls : {false, true}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (tls ? " over TLS" : ""));
      std::atomic<int> accepted{0};
      // accepted++ gives each connection its index, 0 for the first.
      RawServer server([&](RawConnection& c) { test.script(c, accepted++); },
                       tls ? std::optional(certs.server()) : std::nullopt);
      // The CA file is set for the plain HTTP runs too, so each case differs only in whether TLS
      // is used.
      Fleet fleet({member(server.url(), {.auth_rw = admin, .verify = certs.ca_file().string()})});
      const auto results = fleet.get_outputs(
          [](std::size_t, const DeviceIdentity&) { return std::vector<OutputId>{3}; });
      EXPECT_EQ(results[0].ok(), test.ok);
      if (!test.ok) {
        test::expect_failure<TransportError>([&] { rethrow(results[0]); },
                                             "Exchange with " + server.url() +
                                                 " failed: the connection was closed before the "
                                                 "reply was complete");
      }
      EXPECT_EQ(server.connections(), test.connections);
      // The first read asks to keep the connection, the last one asks to close it.
      const std::vector<std::string> requests = sent(server);
      // Both reads were sent in every case, even when the second one failed.
      ASSERT_GE(requests.size(), 2U);
      EXPECT_EQ(requests.front().find("Connection: close"), std::string::npos);
      EXPECT_NE(requests.back().find("Connection: close"), std::string::npos);
    }
  }
  // A control document never goes on a kept connection: the identity read closes its own.
  RawServer server([&](RawConnection& c) { answer_all(c, 0); });
  Fleet fleet({member(server.url())});
  (void)fleet.set_outputs([](std::size_t, const DeviceIdentity&) { return ActionMap{}; });
  // Two connections: the identity read closed its own, so the control document went on a new one.
  EXPECT_EQ(server.connections(), 2);
  for (const std::string& request : sent(server)) {
    EXPECT_NE(request.find("Connection: close"), std::string::npos) << request;
  }
}

// A signal between two operations: the watch keeps it from its default action, and the next
// operation stops before it sends anything; a wait ends at once.
TEST(Fleet, AStopSignalTheWatchCaughtStopsTheNextOperationBeforeAnythingIsSent) {
  HttpTestServer server(device("only"));
  // Watches SIGUSR1 and SIGUSR2, catching them instead of letting their default action run.
  StopSignals watch({SIGUSR1, SIGUSR2});
  const FleetOptions options{.stop_signals = watch.signals(), .watch = &watch};
  EXPECT_EQ(watch.caught(), std::nullopt);
  {
    Fleet fleet({member(server.url())}, options);
    ASSERT_TRUE(fleet.read_status().front().ok());
    // No signal has been caught yet, so the fleet reports none.
    EXPECT_EQ(fleet.stop_signal(), std::nullopt);
  }
  // Nothing has been caught, so the wait runs until its time is up and returns nullopt.
  EXPECT_EQ(watch.wait_until(Clock::now() + 50ms), std::nullopt);
  // raise sends SIGUSR2 to this process, and the watch catches it.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(watch.caught(), SIGUSR2);
  const Clock::time_point before = Clock::now();
  // The signal is already caught, so the wait returns it at once instead of waiting 60s.
  EXPECT_EQ(watch.wait_until(Clock::now() + 60s), SIGUSR2);
  EXPECT_LT(Clock::now() - before, 30s);

  // This fleet is built after the signal was caught and shares the same watch.
  Fleet fleet({member(server.url()), member(server.url())}, options);
  const auto results = fleet.set_outputs([](std::size_t, const DeviceIdentity&) {
    ActionMap actions;
    actions.set(1, ACTION::OFF);
    return actions;
  });
  // The fleet reports the signal its operation stopped on.
  EXPECT_EQ(fleet.stop_signal(), SIGUSR2);
  for (const auto& result : results) {
    test::expect_failure<Interrupted>([&] { rethrow(result); }, "Stopped by SIGUSR2: not switched");
  }
  // The one GET is from the read in the block above, so the stopped set_outputs sent nothing.
  EXPECT_EQ(methods(server), (std::vector<std::string>{"GET"}));
}

TEST(Fleet, AMovedFromFleetHasNoMembers) {
  HttpTestServer server(device("only"));
  Fleet fleet({member(server.url())});
  // Moving takes the one member, so the moved-to fleet reads it and the moved-from one has nothing
  // to read.
  Fleet moved(std::move(fleet));
  EXPECT_EQ(moved.size(), 1U);
  EXPECT_EQ(fleet.size(), 0U);  // NOLINT: a moved-from fleet is valid and empty
  EXPECT_TRUE(fleet.read_status().empty());
  EXPECT_EQ(moved.read_status().size(), 1U);
  // A fleet with no members gives empty results without error.
  Fleet empty({});
  EXPECT_TRUE(empty.get_info().empty());
}

}  // namespace
}  // namespace kavlo
