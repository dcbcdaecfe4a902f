// The kinds of failure, from failures that real exchanges with servers on 127.0.0.1 end in (and
// those of the fleet and the confirmation, made as they make them): each one's word, its reply
// status, and that the failure keeps its type and message.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kavlo/kavlo.hpp"
#include "support/expect_failure.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_server.hpp"
#include "support/test_certificates.hpp"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::HttpTestServer;
using test::RawConnection;
using test::RawServer;
using test::RecordedRequest;

// A valid two-output status document. answer() can serve it to GETs, so the construction read
// succeeds and a later control POST meets the case's status.
constexpr const char* status_document =
    R"({"Agent": {"DeviceName": "lab", "SerialNumber": "S1", "NumOutputs": 2},)"
    R"( "Outputs": [{"ID": 1, "State": 1, "Action": 1}, {"ID": 2, "State": 0, "Action": 0}]})";

// A server whose every reply is `status` with `body`; a GET of status 200 gets the status document.
test::RequestHandler answer(int status, std::string body, bool status_on_get = false) {
  // Captures status, body and the flag by value, so the handler keeps its own copies after
  // answer() returns.
  return [=](const RecordedRequest& request) {
    if (status_on_get && request.method == "GET") {
      return CannedReply{.status = 200, .body = status_document};
    }
    // A body starting with '<' is served as text/html and any other as JSON. This lets the cases
    // tell an HTML page from a JSON error.
    const bool html = body.starts_with('<');
    return CannedReply{
        .status = status, .body = body, .content_type = html ? "text/html" : "application/json"};
  };
}

// Adds read-write credentials to whatever options the case passes, such as a timeout or a verify
// path.
JsonDeviceOptions admin(JsonDeviceOptions options = {}) {
  options.auth_rw = Credentials{"admin", "admin"};
  return options;
}

// The failure that `call` ends in (null when it succeeds), and the message it should have.
struct Failed {
  std::exception_ptr failure;
  std::string message;
};

// Runs `call` and keeps whatever it throws as an exception_ptr, so its kind and status can be
// asked later. A null failure means the call succeeded, which the test then asserts against.
Failed failed(const std::function<void()>& call, std::string message) {
  try {
    call();
  } catch (...) {
    return {std::current_exception(), std::move(message)};
  }
  return {nullptr, std::move(message)};
}

// The message of `failure`, as a report prints it.
std::string message_of(const std::exception_ptr& failure) {
  // Rethrows to reach the message. A thrown value that is no std::exception, like the int 42 case,
  // gets a fixed text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "(not an exception)";
  }
}

// Each case produces one failure, through a real exchange or by building the exception, then
// checks its message, its kind word and the HTTP status that failure_http_status finds in it.
TEST(FailureKind, NamesWhatEndedAnOperation) {
  const std::string html = "<html><body>Busy</body></html>";
  const test::TestCertificates certs;
  const test::RefusingPort refusing;
  const std::string refused_url =
      "http://127.0.0.1:" + std::to_string(refusing.port()) + "/kavlo.json";

  const struct {
    const char* name;
    std::function<Failed()> fail;
    const char* kind;
    // 0 means no reply status is attached, even when a reply came: a 200 HTML page reports 0.
    int http_status;
  } cases[] = {
      {"503 with JSON",
       [] {
         // Kavlo's constructor reads the device, so a failing reply to that first GET is enough.
         // The server lives until failed() returns.
         HttpTestServer server(answer(503, R"({"error": "busy"})"));
         return failed([&] { Kavlo device(server.url(), admin()); },
                       "Communication with device failed");
       },
       "reply", 503},
      {"500 with a page",
       [&] {
         HttpTestServer server(answer(500, html));
         return failed([&] { Kavlo device(server.url(), admin()); },
                       "Response does not contain valid json");
       },
       "reply", 500},
      {"200 with a page: no status to tell",
       [&] {
         HttpTestServer server(answer(200, html));
         return failed([&] { Kavlo device(server.url(), admin()); },
                       "Response does not contain valid json");
       },
       "reply", 0},
      {"400 to the control document",
       [] {
         // status_on_get lets the construction read succeed, so the 400 meets the control POST.
         HttpTestServer server(answer(400, "{}", /*status_on_get=*/true));
         return failed([&] { Kavlo(server.url(), admin()).set_output(1, ACTION::OFF); },
                       "Control command syntax error");
       },
       "reply", 400},
      {"401 with JSON",
       [] {
         HttpTestServer server(answer(401, "{}"));
         return failed([&] { Kavlo device(server.url(), admin()); },
                       "Invalid Username or Password");
       },
       "auth", 401},
      {"401 with a page is a reply that can't be read",
       [&] {
         // A 401 counts as auth only with a JSON body. An HTML 401 is an unreadable reply, though
         // it still reports 401.
         HttpTestServer server(answer(401, html));
         return failed([&] { Kavlo device(server.url(), admin()); },
                       "Response does not contain valid json");
       },
       "reply", 401},
      {"no credentials",
       [] {
         HttpTestServer server(answer(200, status_document));
         return failed([&] { Kavlo device(server.url()); }, "No auth provided.");
       },
       "auth", 0},
      {"403 to the control document",
       [] {
         HttpTestServer server(answer(403, "{}", /*status_on_get=*/true));
         return failed([&] { Kavlo(server.url(), admin()).set_output(1, ACTION::OFF); },
                       "Insufficient permissions to write");
       },
       "permission", 403},
      {"read credentials only",
       [] {
         HttpTestServer server(answer(200, status_document));
         return failed(
             [&] {
               Kavlo(server.url(), {.auth_r = Credentials{"viewer", "pw"}})
                   .set_output(1, ACTION::OFF);
             },
             "cannot write, without write access");
       },
       "permission", 0},
      {"self-signed certificate",
       [&] {
         // A self-signed server certificate fails verification with default settings, kind tls.
         HttpTestServer server(answer(200, status_document), certs.self_signed());
         return failed([&] { Kavlo device(server.url(), admin()); }, "Invalid certificate");
       },
       "tls", 0},
      {"another host's certificate",
       [&] {
         // Even with the test CA given through verify, a certificate issued for another host is
         // refused.
         HttpTestServer server(answer(200, status_document), certs.other_host());
         return failed(
             [&] { Kavlo device(server.url(), admin({.verify = certs.ca_file().string()})); },
             "Invalid certificate");
       },
       "tls", 0},
      {"refused connection",
       [&] {
         return failed([&] { Kavlo device(refused_url, admin()); },
                       "Cannot reach " + refused_url + ": Connection refused");
       },
       "transport", 0},
      {"reply header too large",
       [] {
         // The raw server answers with one 9000-byte header line, over the 8 KiB limit the message
         // names.
         RawServer server([](RawConnection& c) {
           c.read_request();
           c.send("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(9000, 'h') + "\r\n\r\n");
         });
         return failed([&] { Kavlo device(server.url(), admin()); },
                       "Reply header from " + server.url() + " is larger than 8 KiB");
       },
       "transport", 0},
      {"no answer",
       [] {
         // The raw server reads the request and never replies, so the 300 ms timeout fires. The
         // message states it as 0.3 seconds.
         RawServer server([](RawConnection& c) {
           c.read_request();
           c.hang();
         });
         return failed([&] { Kavlo device(server.url(), admin({.timeout = 300ms})); },
                       "Exchange with " + server.url() + " timed out after 0.3 seconds");
       },
       "timeout", 0},
      {"status document without Agent",
       [] {
         HttpTestServer server(answer(200, R"({"Outputs": []})"));
         return failed([&] { Kavlo device(server.url(), admin()); },
                       "Status document lacks the member \"Agent\"");
       },
       "document", 0},
      {"a device's Action that names no action",
       [] {
         HttpTestServer server(answer(
             200, R"({"Agent": {"DeviceName": "lab", "SerialNumber": "S1", "NumOutputs": 1},)"
                  R"( "Outputs": [{"ID": 1, "State": 1, "Action": "on"}]})"));
         return failed([&] { (void)Kavlo(server.url(), admin()).get_outputs(); },
                       "'on' is not a valid ACTION");
       },
       "document", 0},
      {"an output the device lacks",
       [] {
         HttpTestServer server(answer(200, status_document));
         return failed([&] { (void)Kavlo(server.url(), admin()).get_output(9); },
                       "Invalid output ID");
       },
       "request", 0},
      {"an action word that names no action",
       [] {
         // InvalidAction is a request failure, the same kind as an unknown output id.
         return Failed{std::make_exception_ptr(InvalidAction("'of' is not a valid ACTION")),
                       "'of' is not a valid ACTION"};
       },
       "request", 0},
      {"a program's own check of its words",
       [] {
         // A bare KavloException is also classed as a request failure.
         return Failed{std::make_exception_ptr(KavloException("Multiple actions given for id '1'")),
                       "Multiple actions given for id '1'"};
       },
       "request", 0},
      {"a URL of another scheme",
       [] {
         return failed([] { Kavlo device("ftp://127.0.0.1/kavlo.json", admin()); },
                       "Invalid device URL 'ftp://127.0.0.1/kavlo.json': scheme 'ftp' is neither "
                       "http nor https");
       },
       "settings", 0},
      {"a certificate file that doesn't exist",
       [&] {
         HttpTestServer server(answer(200, status_document), certs.server());
         const std::string missing = (certs.dir() / "missing.pem").string();
         return failed([&] { Kavlo device(server.url(), admin({.verify = missing})); },
                       "Certificate file or directory '" + missing + "' does not exist");
       },
       "settings", 0},
      {"stopped by a signal",
       [] {
         // With these arguments the message says the switch may or may not have happened.
         return Failed{std::make_exception_ptr(Interrupted(SIGTERM, true, true)),
                       "Stopped by SIGTERM while switching: it may or may not have switched"};
       },
       "interrupted", 0},
      {"stopped after the device took the switch",
       [] {
         // StoppedUnconfirmed puts the unconfirmed ids into its message.
         return Failed{
             std::make_exception_ptr(StoppedUnconfirmed(SIGINT, {1, 3})),
             "Stopped by SIGINT after the device accepted the switch: outputs 1, 3 not confirmed"};
       },
       "unconfirmed", 0},
      {"a failure outside the family",
       [] {
         // An exception outside the library's types falls back to the settings kind.
         return Failed{std::make_exception_ptr(std::runtime_error("Invalid timeout")),
                       "Invalid timeout"};
       },
       "settings", 0},
      {"not an exception",
       [] {
         // Even a thrown value that is not an exception falls back to settings, with status 0.
         return Failed{std::make_exception_ptr(42), "(not an exception)"};
       },
       "settings", 0},
  };
  // SCOPED_TRACE adds the case name to any failure in the loop. The ASSERT stops the test at the
  // first case whose call didn't fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failed outcome = c.fail();
    ASSERT_TRUE(outcome.failure) << "no failure";
    EXPECT_EQ(message_of(outcome.failure), outcome.message);
    EXPECT_EQ(failure_kind_name(failure_kind(outcome.failure)), c.kind);
    EXPECT_EQ(failure_http_status(outcome.failure), c.http_status);
  }
}

// Kinds of their own for what used to be one AuthError, without a type of their own: traces name
// the failure's type, and keep naming it as they did.
TEST(FailureKind, KeepsTheTypesOfTheFailuresItTellsApart) {
  // The 403 to the control document, the TLS failure and the missing credentials each have their
  // own kind, but all three throw exactly AuthError.
  const test::TestCertificates certs;
  HttpTestServer plain(answer(403, "{}", /*status_on_get=*/true));
  HttpTestServer tls(answer(200, status_document), certs.self_signed());
  const std::exception_ptr failures[] = {
      failed([&] { Kavlo(plain.url(), admin()).set_output(1, ACTION::OFF); }, {}).failure,
      failed([&] { Kavlo device(tls.url(), admin()); }, {}).failure,
      failed([&] { Kavlo device(plain.url()); }, {}).failure,
  };
  for (const std::exception_ptr& failure : failures) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      // On failure, the message prints the name of the type that was actually thrown.
      EXPECT_TRUE(test::is_exactly<AuthError>(error)) << typeid(error).name();
    }
  }
  // The TLS failure stays nested, for a trace to show.
  try {
    std::rethrow_exception(failures[1]);
  } catch (const AuthError& error) {
    // rethrow_if_nested throws the nested cause, which must be a std::runtime_error or a type
    // derived from it.
    EXPECT_THROW(std::rethrow_if_nested(error), std::runtime_error);
  }
}

// Each kind has a word of its own, and the words must come in the order all_failure_kinds lists
// the kinds.
TEST(FailureKind, HasOneWordForEachKind) {
  std::vector<std::string_view> words;
  for (const FailureKind kind : all_failure_kinds) {
    words.push_back(failure_kind_name(kind));
  }
  EXPECT_EQ(words, (std::vector<std::string_view>{"timeout", "transport", "tls", "auth",
                                                  "permission", "reply", "document", "request",
                                                  "interrupted", "unconfirmed", "settings"}));
  // A null exception_ptr, which means no failure, falls back to settings and status 0.
  EXPECT_EQ(failure_kind(nullptr), FailureKind::settings);
  EXPECT_EQ(failure_http_status(nullptr), 0);
}

}  // namespace
}  // namespace kavlo
