#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "kavlo/kavlo.hpp"
#include "support/expect_failure.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_server.hpp"
#include "support/slow_lookup.hpp"
#include "support/test_certificates.hpp"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::expect_failure;
using test::HttpTestServer;
using test::RawConnection;
using test::RawServer;
using test::RecordedRequest;
using test::RefusingPort;
using test::TestCertificates;

constexpr const char* status_document = R"({
  "Agent": {"DeviceName": "Office", "SerialNumber": "SN-0042", "NumOutputs": 4, "Firmware": "2.1"},
  "Outputs": [
    {"ID": 1, "Name": "Printer", "State": 1, "Action": 1, "Delay": 0, "Current": 0.25,
     "PowerFactor": 0.9, "Load": 55, "Energy": 1234.5},
    {"ID": 2, "Name": "Lamp", "State": 0, "Action": 0, "Delay": 10},
    {"ID": 3, "Name": "Fan", "State": 0, "Action": 4},
    {"ID": 4, "Name": "Router", "State": 1, "Action": 1}
  ],
  "Network": {"Mac": "00:11:22:33:44:55"}
})";

const Credentials admin{"admin", "secret"};
constexpr const char* admin_authorization = "Basic YWRtaW46c2VjcmV0";  // admin:secret

CannedReply serve_status(const RecordedRequest& request) {
  if (request.method == "POST") {
    return {.status = 200, .body = "{}"};
  }
  return {.status = 200, .body = status_document};
}

// A server whose every reply is `status` with `body`.
auto always(int status, std::string body, std::string content_type = "application/json") {
  return [=](const RecordedRequest&) {
    return CannedReply{.status = status, .body = body, .content_type = content_type};
  };
}

JsonDeviceOptions read_write(JsonDeviceOptions options = {}) {
  options.auth_rw = admin;
  return options;
}

TEST(JsonDevice, ReadsTheIdentityWithOneExchangeAtConstruction) {
  HttpTestServer server(serve_status);
  const Kavlo device(server.url(), read_write());

  EXPECT_EQ(device.NumOutputs, 4);
  EXPECT_EQ(device.DeviceName, "Office");
  EXPECT_EQ(device.SerialNumber, "SN-0042");
  EXPECT_EQ(device.to_string(), "<Kavlo Office [SN-0042]>");
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/kavlo.json");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("authorization"), admin_authorization);
}

TEST(JsonDevice, MakesNoRequestWithSkipInit) {
  HttpTestServer server(serve_status);
  const Kavlo device(server.url(), read_write({.skip_init = true}));
  EXPECT_EQ(device.to_string(), "<Kavlo  [Unknown]>");
  EXPECT_EQ(device.url(), server.url());
  EXPECT_TRUE(server.requests().empty());
}

TEST(JsonDevice, RefusesToBeMadeWithoutCredentials) {
  HttpTestServer server(serve_status);
  expect_failure<AuthError>([&] { Kavlo device(server.url()); }, "No auth provided.");
  EXPECT_TRUE(server.requests().empty());
}

TEST(JsonDevice, ChoosesCredentialsAndWriteAccess) {
  const struct {
    const char* name;
    std::optional<Credentials> auth_r;
    std::optional<Credentials> auth_rw;
    bool write_access;
    const char* authorization;
  } cases[] = {
      {"read only", Credentials{"reader", "pw"}, std::nullopt, false, "Basic cmVhZGVyOnB3"},
      {"read-write", std::nullopt, admin, true, admin_authorization},
      {"both: read-write wins", Credentials{"reader", "pw"}, admin, true, admin_authorization},
      {"empty read-write pair", std::nullopt, Credentials{}, true, "Basic Og=="},
      {"empty read-only pair", Credentials{}, std::nullopt, false, "Basic Og=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(serve_status);
    const Kavlo device(server.url(), {.auth_r = c.auth_r, .auth_rw = c.auth_rw});
    EXPECT_EQ(device.write_access(), c.write_access);
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].header("authorization"), c.authorization);
  }
}

TEST(JsonDevice, ReadsOutputsAfreshOnEveryCall) {
  HttpTestServer server(serve_status);
  Kavlo device(server.url(), read_write({.skip_init = true}));

  const std::vector<OUTPUT> outputs = device.get_outputs();
  ASSERT_EQ(outputs.size(), 4U);
  EXPECT_EQ(outputs[0], (OUTPUT{.ID = 1,
                                .Name = "Printer",
                                .State = 1,
                                .Action = ACTION::ON,
                                .Delay = 0,
                                .Current = 0.25,
                                .PowerFactor = 0.9,
                                .Load = 55,
                                .Energy = 1234.5}));
  EXPECT_EQ(outputs[2].Action, ACTION::TOGGLE);
  EXPECT_FALSE(outputs[1].Current.has_value());
  (void)device.get_outputs();
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST(JsonDevice, HandsOutTheStatusDocumentWithoutOutputs) {
  HttpTestServer server(serve_status);
  Kavlo device(server.url(), read_write({.skip_init = true}));
  const nlohmann::ordered_json info = device.get_info();
  EXPECT_EQ(info.dump(),
            R"({"Agent":{"DeviceName":"Office","SerialNumber":"SN-0042",)"
            R"("NumOutputs":4,"Firmware":"2.1"},"Network":{"Mac":"00:11:22:33:44:55"}})");
  EXPECT_EQ(server.requests().size(), 1U);
  // get_info reads no identity.
  EXPECT_EQ(device.to_string(), "<Kavlo  [Unknown]>");
}

TEST(JsonDevice, ReadsNumbersBeyondADouble) {
  const std::string digits = "9" + std::string(399, '0');
  HttpTestServer server(
      always(200, R"({"Agent": {"Max": 1e400}, "Outputs": [{"ID": 1, "Action": 1,)"
                  R"( "Energy": )" +
                      digits + "}]}"));
  Kavlo device(server.url(), read_write({.skip_init = true}));
  const std::vector<OUTPUT> outputs = device.get_outputs();
  ASSERT_EQ(outputs.size(), 1U);
  EXPECT_EQ(big_integer_digits(*outputs[0].Energy), digits);
  EXPECT_EQ(big_float_text(device.get_info()["Agent"]["Max"]), "1e400");
}

TEST(JsonDevice, RefusesAnOutputCountAboveTheMaximum) {
  HttpTestServer server(always(200, R"({"Agent": {"NumOutputs": 1000000000000000, )"
                                    R"("DeviceName": "Rack", "SerialNumber": "KV-1"}, )"
                                    R"("Outputs": [{"ID": 1, "Action": 1}]})"));
  Kavlo device(server.url(), read_write({.skip_init = true}));
  expect_failure<DocumentError>([&] { device.init(); },
                                "Status document member \"Agent\"/\"NumOutputs\" is out of range");
  EXPECT_EQ(device.NumOutputs, 0);
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(JsonDevice, StoresEachIdentityFieldBeforeReadingTheNext) {
  HttpTestServer server(always(200, R"({"Agent": {"NumOutputs": 8, "DeviceName": "Rack"}})"));
  Kavlo device(server.url(), read_write({.skip_init = true}));
  EXPECT_THROW(device.init(), DocumentError);
  EXPECT_EQ(device.NumOutputs, 8);
  EXPECT_EQ(device.DeviceName, "Rack");
  EXPECT_EQ(device.SerialNumber, "Unknown");
}

TEST(JsonDevice, PostsTheControlDocumentByteForByte) {
  HttpTestServer server(serve_status);
  Kavlo device(server.url(), read_write({.skip_init = true}));
  device.set_outputs(ActionMap{{1, ACTION::ON}, {3, ACTION::OFF}});
  device.set_output(2, ACTION::TOGGLE);

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  const std::string body = R"({"Outputs": [{"ID": 1, "Action": 1}, {"ID": 3, "Action": 0}]})";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/kavlo.json");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(requests[0].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[0].header("authorization"), admin_authorization);
  EXPECT_EQ(requests[0].header("user-agent"), "kavlo/" KAVLO_VERSION);
  EXPECT_EQ(requests[0].header("connection"), "close");
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[1].body, R"({"Outputs": [{"ID": 2, "Action": 4}]})");
}

TEST(JsonDevice, AcceptsAnyJsonControlReply) {
  HttpTestServer server(always(200, "true"));
  Kavlo device(server.url(), read_write({.skip_init = true}));
  device.set_output(1, ACTION::ON);
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST(JsonDevice, ReadOnlyDeviceRefusesToWriteWithoutARequest) {
  HttpTestServer server(serve_status);
  Kavlo device(server.url(), {.auth_r = admin});
  expect_failure<AuthError>([&] { device.set_output(1, ACTION::ON); },
                            "cannot write, without write access");
  EXPECT_EQ(server.requests().size(), 1U);  // the identity read at construction only
}

TEST(JsonDevice, ChecksEveryReply) {
  const std::string html = "<html><body>Nope</body></html>";
  const struct {
    const char* name;
    int status;
    std::string body;
    bool auth;  // AuthError, else CommunicationError
    const char* message;
  } cases[] = {
      {"401 JSON", 401, R"({"error": 1})", true, "Invalid Username or Password"},
      {"401 HTML", 401, html, false, "Response does not contain valid json"},
      {"403 JSON", 403, "{}", true, "Insufficient permissions to write"},
      {"403 HTML", 403, html, false, "Response does not contain valid json"},
      {"400 JSON", 400, "{}", false, "Control command syntax error"},
      {"404 JSON", 404, "{}", false, "Communication with device failed"},
      {"500 JSON", 500, "[]", false, "Communication with device failed"},
      {"500 HTML", 500, html, false, "Response does not contain valid json"},
      {"200 empty", 200, "", false, "Response does not contain valid json"},
      {"302 HTML, not followed", 302, html, false, "Response does not contain valid json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(
        always(c.status, c.body, c.body.starts_with('<') ? "text/html" : "application/json"));
    Kavlo device(server.url(), read_write({.skip_init = true}));
    if (c.auth) {
      expect_failure<AuthError>([&] { device.init(); }, c.message);
      expect_failure<AuthError>([&] { device.set_output(1, ACTION::ON); }, c.message);
    } else {
      expect_failure<CommunicationError>([&] { device.init(); }, c.message);
      expect_failure<CommunicationError>([&] { device.set_output(1, ACTION::ON); }, c.message);
    }
    EXPECT_EQ(server.requests().size(), 2U);
  }
}

TEST(JsonDevice, UsesARedirectReplyAsItIs) {
  HttpTestServer server([](const RecordedRequest&) {
    return CannedReply{.status = 301,
                       .body = R"({"Agent": {}, "Outputs": []})",
                       .headers = {{"Location", "/other.json"}}};
  });
  Kavlo device(server.url(), read_write({.skip_init = true}));
  EXPECT_EQ(device.get_info().dump(), R"({"Agent":{}})");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/kavlo.json");
}

TEST(JsonDevice, ReportsExchangesThatGotAReply) {
  HttpTestServer server([](const RecordedRequest& request) {
    return request.method == "POST" ? CannedReply{.status = 403, .body = "{}"}
                                    : CannedReply{.status = 200, .body = status_document};
  });
  std::vector<ExchangeRecord> records;
  const std::string url = "http://admin:secret@127.0.0.1:" + std::to_string(server.port()) + "/";
  Kavlo device(url, read_write({.on_exchange = [&](const ExchangeRecord& record) {
                 records.push_back(record);
               }}));
  EXPECT_THROW(device.set_output(1, ACTION::ON), AuthError);

  ASSERT_EQ(records.size(), 2U);
  const std::string shown = "http://admin:***@127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[0].url, shown);
  EXPECT_EQ(records[0].status, 200);
  EXPECT_EQ(records[0].reply_bytes, std::string(status_document).size());
  EXPECT_GT(records[0].elapsed.count(), 0);
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].status, 403);
  EXPECT_EQ(records[1].reply_bytes, 2U);

  RefusingPort refusing;
  Kavlo unreachable("http://127.0.0.1:" + std::to_string(refusing.port()) + "/",
                    read_write({.skip_init = true, .on_exchange = [&](const ExchangeRecord& r) {
                                  records.push_back(r);
                                }}));
  EXPECT_THROW((void)unreachable.get_outputs(), TransportError);
  EXPECT_EQ(records.size(), 2U);
}

TEST(JsonDevice, PassesTransportFailuresOutsideTheFamily) {
  RefusingPort port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/kavlo.json";
  expect_failure<TransportError>([&] { Kavlo device(url, read_write()); },
                                 "Cannot reach " + url + ": Connection refused");
  try {
    Kavlo device(url, read_write());
  } catch (const std::exception& error) {
    EXPECT_EQ(dynamic_cast<const KavloException*>(&error), nullptr);
  }
}

TEST(JsonDevice, EndsAnExchangeAtItsTimeout) {
  RawServer server([](RawConnection& c) {
    c.read_request();
    c.hang();
  });
  Kavlo device(server.url(), read_write({.skip_init = true, .timeout = 300ms}));
  expect_failure<TimeoutError>([&] { device.init(); },
                               "Exchange with " + server.url() + " timed out after 0.3 seconds");
}

// The time `call` takes.
template <class Call>
std::chrono::milliseconds time_of(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// How late past its deadline an exchange may end on a busy machine; far below the lookups'
// delays that it must not wait for.
constexpr std::chrono::milliseconds deadline_margin = 4s;

TEST(JsonDevice, EndsAHungNameLookupAtTheDeadline) {
  ASSERT_TRUE(test::slow_lookup_shim_loaded()) << "run through ctest, which preloads the shim";
  Kavlo device("http://" + std::string(test::slow_host) + "/kavlo.json",
               read_write({.skip_init = true, .timeout = 500ms}));
  // Each exchange keeps its deadline, however many lookups of earlier ones still hang.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::chrono::milliseconds elapsed = time_of([&] {
      expect_failure<TimeoutError>([&] { device.init(); },
                                   "Resolving slow.kavlo.test timed out after 0.5 seconds");
    });
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 500ms + deadline_margin);
  }
}

TEST(JsonDevice, NamesTheStepThatOutlastedTheDeadline) {
  ASSERT_TRUE(test::slow_lookup_shim_loaded()) << "run through ctest, which preloads the shim";
  HttpTestServer answering(serve_status);
  RawServer hanging([](RawConnection& c) {
    c.read_request();
    c.hang();
  });
  const auto late_url = [](std::uint16_t port) {
    return "http://" + std::string(test::late_host) + ":" + std::to_string(port) + "/kavlo.json";
  };
  // A lookup that ends in time is used; the deadline then counts on for the rest of the exchange.
  const Kavlo device(late_url(answering.port()), read_write({.timeout = 5s}));
  EXPECT_EQ(device.DeviceName, "Office");
  // Its timeout leaves the one-second lookup room on a busy machine.
  Kavlo silent(late_url(hanging.port()), read_write({.skip_init = true, .timeout = 4s}));
  expect_failure<TimeoutError>([&] { silent.init(); }, "Exchange with " + late_url(hanging.port()) +
                                                           " timed out after 4 seconds");
}

TEST(JsonDevice, RejectsUrlsItCannotUse) {
  const struct {
    const char* url;
    const char* message;
  } cases[] = {
      {"192.0.2.10/kavlo.json",
       "Invalid device URL '192.0.2.10/kavlo.json': no scheme, expected http:// or https://"},
      {"ftp://192.0.2.10/kavlo.json",
       "Invalid device URL 'ftp://192.0.2.10/kavlo.json': scheme 'ftp' is neither http nor https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    expect_failure<InvalidUrl>([&] { Kavlo device(c.url, read_write()); }, c.message);
  }
}

class JsonDeviceTls : public ::testing::Test {
 protected:
  TestCertificates certs_;
};

TEST_F(JsonDeviceTls, WorksWithACertificateTheSettingTrusts) {
  HttpTestServer server(serve_status, certs_.server());
  const Kavlo device(server.url(), read_write({.verify = certs_.ca_file().string()}));
  EXPECT_EQ(device.DeviceName, "Office");

  HttpTestServer self_signed(serve_status, certs_.self_signed());
  const Kavlo unverified(self_signed.url(), read_write({.verify = false}));
  EXPECT_EQ(unverified.DeviceName, "Office");
}

TEST_F(JsonDeviceTls, ReportsARejectedCertificateAsInvalid) {
  const struct {
    const char* name;
    const test::CertificateFiles& identity;
    Verify verify;
    const char* cause;
  } cases[] = {
      {"self-signed, default setting", certs_.self_signed(), {}, "self-signed certificate"},
      {"another host's certificate", certs_.other_host(), certs_.ca_file().string(),
       "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(serve_status, c.identity);
    expect_failure<AuthError>([&] { Kavlo device(server.url(), read_write({.verify = c.verify})); },
                              "Invalid certificate");
    // The TLS cause stays available to whoever wants to look.
    try {
      Kavlo device(server.url(), read_write({.verify = c.verify}));
    } catch (const AuthError& error) {
      try {
        std::rethrow_if_nested(error);
        ADD_FAILURE() << "no nested cause";
      } catch (const detail::TlsFailure& cause) {
        EXPECT_EQ(std::string(cause.what()), "TLS handshake with " + server.url() +
                                                 " failed: certificate rejected (" + c.cause + ")");
      }
    }
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(JsonDeviceTls, ResumesTheTlsSessionOfItsLastExchange) {
  std::atomic<int> resumed{0};
  RawServer server(
      [&](RawConnection& c) {
        c.read_request();
        resumed += c.resumed_tls_session() ? 1 : 0;
        c.send(
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(status_document)) +
            "\r\nConnection: close\r\n\r\n" + status_document);
      },
      certs_.server());
  Kavlo device(server.url(), read_write({.verify = certs_.ca_file().string()}));
  EXPECT_EQ(device.get_outputs().size(), 4u);
  EXPECT_EQ(device.get_info()["Agent"]["DeviceName"], "Office");
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(resumed.load(), 2);  // every exchange after the first

  // A copy keeps no TLS state of the original's: its first exchange makes a full handshake.
  Kavlo copy = device;
  EXPECT_EQ(copy.get_outputs().size(), 4u);
  EXPECT_EQ(server.connections(), 4);
  EXPECT_EQ(resumed.load(), 2);
}

TEST_F(JsonDeviceTls, PassesAMissingCertificatePathOutsideTheFamily) {
  HttpTestServer server(serve_status, certs_.server());
  const std::string missing = (certs_.dir() / "nowhere").string();
  expect_failure<CertificateSettingError>(
      [&] { Kavlo device(server.url(), read_write({.verify = missing})); },
      "Certificate file or directory '" + missing + "' does not exist");
  EXPECT_TRUE(server.requests().empty());
}

// A device loads its trusted certificates while its first handshake is under way; one that
// can't be loaded still fails every exchange as a setting, whatever else would have failed.
TEST_F(JsonDeviceTls, FailsEveryExchangeOnACertificateFileItCannotLoad) {
  const std::filesystem::path garbage = certs_.dir() / "garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const std::string message = "Cannot load trusted certificates from '" + garbage.string() + "': ";
  const auto expect_setting_failure = [&](const std::function<void()>& exchange) {
    try {
      exchange();
      ADD_FAILURE() << "no failure";
    } catch (const CertificateSettingError& failure) {
      EXPECT_TRUE(std::string(failure.what()).starts_with(message)) << failure.what();
    }
  };

  // A device that answers: no request reaches it, at construction nor later.
  HttpTestServer server(serve_status, certs_.server());
  expect_setting_failure(
      [&] { Kavlo device(server.url(), read_write({.verify = garbage.string()})); });
  Kavlo later(server.url(), read_write({.verify = garbage.string(), .skip_init = true}));
  for (int exchange = 0; exchange < 2; ++exchange) {
    expect_setting_failure([&] { (void)later.get_outputs(); });
  }
  EXPECT_TRUE(server.requests().empty());

  // A port that refuses the connection: the setting's failure comes first.
  RefusingPort refusing;
  expect_setting_failure([&] {
    Kavlo device("https://127.0.0.1:" + std::to_string(refusing.port()) + "/kavlo.json",
                 read_write({.verify = garbage.string()}));
  });
}

// Collects the message of `error` and of every exception nested in it.
void collect_messages(const std::exception& error, std::vector<std::string>& messages) {
  messages.emplace_back(error.what());
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& nested) {
    collect_messages(nested, messages);
  }
}

TEST_F(JsonDeviceTls, NeverShowsThePassword) {
  const std::string password = "hunter2-Secret";
  const std::string authorization = "YWRtaW46aHVudGVyMi1TZWNyZXQ=";  // admin:hunter2-Secret
  HttpTestServer refusing_credentials(always(401, "{}"));
  HttpTestServer untrusted(serve_status, certs_.self_signed());
  RawServer hanging([](RawConnection& c) { c.hang(); });
  RefusingPort refusing;

  const auto with_password = [&](std::string scheme, std::uint16_t port) {
    return scheme + "://admin:" + password + "@127.0.0.1:" + std::to_string(port) + "/kavlo.json";
  };
  const std::vector<std::string> urls = {
      with_password("http", refusing_credentials.port()),
      with_password("https", untrusted.port()),
      with_password("http", hanging.port()),
      with_password("http", refusing.port()),
      with_password("ftp", refusing.port()),
      with_password("https", refusing.port()),
  };
  std::vector<std::string> messages;
  std::vector<ExchangeRecord> records;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    try {
      const Kavlo device(
          url, {.auth_rw = Credentials{"admin", password},
                .timeout = 300ms,
                .on_exchange = [&](const ExchangeRecord& record) { records.push_back(record); }});
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      collect_messages(error, messages);
    }
  }
  ASSERT_GE(messages.size(), urls.size());
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    EXPECT_EQ(message.find(authorization), std::string::npos) << message;
  }
  ASSERT_EQ(records.size(), 1U);  // only the 401 got a reply
  EXPECT_EQ(records[0].url.find(password), std::string::npos);
}

}  // namespace
}  // namespace kavlo
