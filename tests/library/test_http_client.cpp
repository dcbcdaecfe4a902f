#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "http_client.hpp"
#include "kavlo/exceptions.hpp"
#include "kavlo/version.hpp"
#include "support/expect_failure.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_server.hpp"
#include "support/test_certificates.hpp"

namespace kavlo::detail {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::expect_failure;
using test::http_reply;
using test::HttpTestServer;
using test::RawConnection;
using test::RawServer;
using test::RecordedRequest;
using test::RefusingPort;
using test::TestCertificates;

// For the cases of a timeout: servers that never answer reach it whatever the machine's speed.
constexpr std::chrono::milliseconds short_timeout = 300ms;
// For every other case: an exchange that is to end otherwise (a reply, a limit, a broken reply)
// never reaches it, however busy the machine; 16 MiB through a sanitizer build on a loaded
// machine took more than 5 seconds.
constexpr std::chrono::milliseconds normal_timeout = 60s;

HttpRequest get(std::string url) {
  return {.method = HttpMethod::get, .url = std::move(url), .user = "admin", .password = "secret"};
}

HttpSettings settings(Verify verify = {}, std::chrono::milliseconds timeout = normal_timeout) {
  return {.verify = std::move(verify), .timeout = timeout};
}

// A server script: read the request, answer with `reply`, close.
test::RawScript answer(std::string reply) {
  return [reply = std::move(reply)](RawConnection& connection) {
    connection.read_request();
    connection.send(reply);
  };
}

CannedReply json_ok(const RecordedRequest&) {
  return {.status = 200, .body = R"({"ok": true})"};
}

TEST(HttpClient, SendsAGetWithExactlyTheseBytes) {
  RawServer server(answer(http_reply(200, "OK", "{}")));
  const std::string port = std::to_string(server.port());
  // User info in the URL is neither sent nor used for credentials; the fragment stays local.
  const HttpReply reply =
      perform(get("http://urluser:urlpass@127.0.0.1:" + port + "/kavlo.json?x=1#part"), settings());

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0],
            "GET /kavlo.json?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                port +
                "\r\n"
                "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
                "User-Agent: kavlo/" KAVLO_VERSION
                "\r\n"
                "Connection: close\r\n"
                "\r\n");
}

TEST(HttpClient, SendsAPostBodyWithItsLengthAndNoContentType) {
  RawServer server(answer(http_reply(200, "OK", "true")));
  const std::string body = R"({"Outputs": [{"ID": 1, "Action": 1}, {"ID": 3, "Action": 0}]})";
  const HttpReply reply = perform({.method = HttpMethod::post,
                                   .url = server.url("/"),
                                   .user = "",
                                   .password = "",
                                   .body = body},
                                  settings());

  EXPECT_EQ(reply.body, "true");
  ASSERT_EQ(server.requests().size(), 1U);
  // Empty credentials still go out: base64 of ":".
  EXPECT_EQ(server.requests()[0],
            "POST / HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Authorization: Basic Og==\r\n"
                "User-Agent: kavlo/" KAVLO_VERSION
                "\r\n"
                "Connection: close\r\n"
                "Content-Length: 61\r\n"
                "\r\n" +
                body);
}

TEST(HttpClient, EncodesCredentialsAsTheyAre) {
  HttpTestServer server(json_ok);
  HttpRequest request = get(server.url());
  request.user = "ädmin";
  request.password = "pa:ss word";
  (void)perform(request, settings());
  ASSERT_EQ(server.requests().size(), 1U);
  // base64 of the UTF-8 bytes of "ädmin:pa:ss word".
  EXPECT_EQ(server.requests()[0].header("authorization"), "Basic w6RkbWluOnBhOnNzIHdvcmQ=");
}

// A reply with the body "{}" whose header, final empty line included, is `size` bytes long, its
// lines ended by `line_end`.
std::string header_of_size(std::size_t size, const std::string& line_end) {
  const std::string head = "HTTP/1.1 200 OK" + line_end + "Content-Length: 2" + line_end;
  const std::string name = "X-Filler: ";
  const std::size_t filler = size - head.size() - name.size() - 2 * line_end.size();
  return head + name + std::string(filler, 'f') + line_end + line_end + "{}";
}

TEST(HttpClient, ReadsEveryFramingOfAReply) {
  const std::string limit_body(max_reply_body, 'x');
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  } cases[] = {
      {"content length", http_reply(200, "OK", R"({"a": 1})"), 200, R"({"a": 1})"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\n{\"a\"\r\n3\r\n: 1\r\n1\r\n}\r\n0\r\n\r\n",
       200, R"({"a": 1})"},
      {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\": 1}", 200,
       R"({"a": 1})"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n[1, 2]", 200, "[1, 2]"},
      {"empty body", http_reply(200, "OK", ""), 200, ""},
      {"error status", http_reply(503, "Service Unavailable", "busy"), 503, "busy"},
      {"exactly the size limit", http_reply(200, "OK", limit_body), 200, limit_body},
      {"header of exactly the size limit", header_of_size(max_reply_header, "\r\n"), 200, "{}"},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + http_reply(200, "OK", "[1]"), 200,
       "[1]"},
      {"103 Early Hints first",
       "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
           http_reply(404, "Not Found", "{}"),
       404, "{}"},
      {"several interim replies",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 199 Misc\r\nContent-Length: 5\r\n\r\n" +
           http_reply(200, "OK", "{}"),
       200, "{}"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 8\n\n{\"a\": 1}", 200, R"({"a": 1})"},
      {"bare LF and CRLF mixed", "HTTP/1.1 200 OK\nContent-Length: 8\r\nX-A: 1\n\r\n{\"a\": 1}",
       200, R"({"a": 1})"},
      {"bare LF, chunked body",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n4\r\n{\"a\"\r\n4\r\n: 1}\r\n0\r\n\r\n", 200,
       R"({"a": 1})"},
      {"bare LF, ended by closing", "HTTP/1.1 200 OK\n\n{\"a\": 1}\n", 200, "{\"a\": 1}\n"},
      {"bare LF interim reply", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 2\n\n{}",
       200, "{}"},
      // The limit counts the bytes as sent, not the line ends they stand for.
      {"bare LF header of exactly the size limit", header_of_size(max_reply_header, "\n"), 200,
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(answer(c.reply));
    const HttpReply reply = perform(get(server.url()), settings());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.size(), c.body.size());
    EXPECT_TRUE(reply.body == c.body);
  }
}

TEST(HttpClient, ReturnsARedirectWithoutFollowingIt) {
  HttpTestServer server([](const RecordedRequest&) {
    return CannedReply{.status = 302,
                       .body = "<html>moved</html>",
                       .content_type = "text/html",
                       .headers = {{"Location", "/elsewhere.json"}}};
  });
  const HttpReply reply = perform(get(server.url()), settings());
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "<html>moved</html>");
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/kavlo.json");
}

TEST(HttpClient, TakesALimitBeyondTheClockAsNoLimit) {
  HttpTestServer server(json_ok);
  const HttpReply reply =
      perform(get(server.url()), settings({}, std::chrono::milliseconds::max()));
  EXPECT_EQ(reply.status, 200);
}

TEST(HttpClient, MeasuresTheExchange) {
  HttpTestServer server(json_ok);
  const HttpReply reply = perform(get(server.url()), settings());
  EXPECT_GT(reply.elapsed.count(), 0);
}

// Sends `chunk` until the client gives up.
void stream_forever(RawConnection& connection, const std::string& chunk) {
  while (connection.send(chunk)) {
  }
}

// `pattern` with "{url}" replaced by `url`.
std::string with_url(std::string pattern, const std::string& url) {
  return pattern.replace(pattern.find("{url}"), 5, url);
}

TEST(HttpClient, RefusesRepliesOverTheLimits) {
  const std::string chunk(64 * 1024, 'x');
  const std::string chunked_piece = "10000\r\n" + chunk + "\r\n";  // 64 KiB, in hexadecimal
  const struct {
    const char* name;
    test::RawScript script;
    const char* message;
  } cases[] = {
      {"header", answer("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(9000, 'h') + "\r\n\r\n"),
       "Reply header from {url} is larger than 8 KiB"},
      {"declared body",
       [&](RawConnection& c) {
         c.read_request();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 17179869184\r\n\r\n");
         stream_forever(c, chunk);
       },
       "Reply from {url} is larger than 16 MiB"},
      {"body ended by closing",
       [&](RawConnection& c) {
         c.read_request();
         c.send("HTTP/1.1 200 OK\r\n\r\n");
         stream_forever(c, chunk);
       },
       "Reply from {url} is larger than 16 MiB"},
      {"chunked body",
       [&](RawConnection& c) {
         c.read_request();
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         stream_forever(c, chunked_piece);
       },
       "Reply from {url} is larger than 16 MiB"},
      {"one byte over", answer(http_reply(200, "OK", std::string(max_reply_body + 1, 'x'))),
       "Reply from {url} is larger than 16 MiB"},
      {"header one byte over", answer(header_of_size(max_reply_header + 1, "\r\n")),
       "Reply header from {url} is larger than 8 KiB"},
      {"bare LF header one byte over", answer(header_of_size(max_reply_header + 1, "\n")),
       "Reply header from {url} is larger than 8 KiB"},
      {"endless interim replies",
       [&](RawConnection& c) {
         c.read_request();
         stream_forever(c, "HTTP/1.1 100 Continue\r\n\r\n");
       },
       "Reply header from {url} is larger than 8 KiB"},
      // Interim headers count towards the one limit.
      {"interim and final header together",
       answer("HTTP/1.1 103 Early Hints\r\nLink: " + std::string(5000, 'l') + "\r\n\r\n" +
              http_reply(200, "OK", "{}", "X-Filler: " + std::string(5000, 'f') + "\r\n")),
       "Reply header from {url} is larger than 8 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    expect_failure<ReplyTooLarge>([&] { (void)perform(get(server.url()), settings()); },
                                  with_url(c.message, server.url()));
  }
}

TEST(HttpClient, FailsOnBrokenReplies) {
  const struct {
    const char* name;
    test::RawScript script;
    const char* message;
  } cases[] = {
      {"closed mid-body", answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial"),
       "Exchange with {url} failed: the connection was closed before the reply was complete"},
      {"closed mid-header", answer("HTTP/1.1 200 OK\r\nContent-Le"),
       "Exchange with {url} failed: the connection was closed before the reply was complete"},
      {"closed without a reply", [](RawConnection& c) { c.read_request(); },
       "Exchange with {url} failed: the connection was closed without a reply"},
      {"not HTTP", answer("SSH-2.0-OpenSSH_9.2\r\n"),
       "Exchange with {url} failed: invalid HTTP reply (bad version)"},
      {"not HTTP, then silence",
       [](RawConnection& c) {
         c.read_request();
         c.send("SSH-2.0-OpenSSH_9.2\r\n");
         c.hang();
       },
       "Exchange with {url} failed: invalid HTTP reply (bad version)"},
      {"closed after an interim reply", answer("HTTP/1.1 100 Continue\r\n\r\n"),
       "Exchange with {url} failed: the connection was closed without a reply"},
      {"closed mid-header, bare LF", answer("HTTP/1.1 200 OK\nContent-Le"),
       "Exchange with {url} failed: the connection was closed before the reply was complete"},
      {"bare CR line ends", answer("HTTP/1.1 200 OK\rContent-Length: 2\r\r{}"),
       "Exchange with {url} failed: invalid HTTP reply (bad line ending)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    expect_failure<TransportError>([&] { (void)perform(get(server.url()), settings()); },
                                   with_url(c.message, server.url()));
  }
}

TEST(HttpClient, EndsAtTheDeadlineWhateverTheServerDoes) {
  const struct {
    const char* name;
    test::RawScript script;
    bool https;
  } cases[] = {
      {"never reads", [](RawConnection& c) { c.hang(); }, false},
      {"reads, never answers",
       [](RawConnection& c) {
         c.read_request();
         c.hang();
       },
       false},
      {"drips one byte at a time",
       [](RawConnection& c) {
         c.read_request();
         const std::string reply = http_reply(200, "OK", std::string(1000, ' '));
         for (const char byte : reply) {
           if (!c.send(std::string(1, byte)) || !c.pause(20ms)) {
             return;
           }
         }
       },
       false},
      {"never answers the TLS handshake", [](RawConnection& c) { c.hang(); }, true},
      {"interim reply, then silence",
       [](RawConnection& c) {
         c.read_request();
         c.send("HTTP/1.1 100 Continue\r\n\r\n");
         c.hang();
       },
       false},
      {"drips interim replies",
       [](RawConnection& c) {
         c.read_request();
         while (c.send("HTTP/1.1 102 Processing\r\n\r\n") && c.pause(20ms)) {
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    const std::string url = (c.https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                            std::to_string(server.port()) + "/kavlo.json";
    expect_failure<TimeoutError>([&] { (void)perform(get(url), settings(false, short_timeout)); },
                                 "Exchange with " + url + " timed out after 0.3 seconds");
  }
}

TEST(HttpClient, NamesTheWholeSecondsOfALimit) {
  RawServer server([](RawConnection& c) { c.hang(); });
  expect_failure<TimeoutError>([&] { (void)perform(get(server.url()), settings({}, 1s)); },
                               "Exchange with " + server.url() + " timed out after 1 second");
}

TEST(HttpClient, ReportsARefusedConnectionWithoutThePassword) {
  RefusingPort port;
  const std::string shown = "http://admin:***@127.0.0.1:" + std::to_string(port.port()) + "/x";
  HttpRequest request = get("http://admin:hunter2@127.0.0.1:" + std::to_string(port.port()) + "/x");
  expect_failure<TransportError>([&] { (void)perform(request, settings()); },
                                 "Cannot reach " + shown + ": Connection refused");
}

TEST(HttpClient, RejectsAnUnusableUrlBeforeConnecting) {
  expect_failure<InvalidUrl>(
      [] { (void)perform(get("ftp://127.0.0.1/kavlo.json"), settings()); },
      "Invalid device URL 'ftp://127.0.0.1/kavlo.json': scheme 'ftp' is neither http nor https");
}

class HttpsClient : public ::testing::Test {
 protected:
  TestCertificates certs_;
};

TEST_F(HttpsClient, AcceptsCertificatesTheSettingTrusts) {
  const struct {
    const char* name;
    const test::CertificateFiles& identity;
    Verify verify;
    const char* host;
  } cases[] = {
      {"CA file, IP address", certs_.server(), certs_.ca_file().string(), "127.0.0.1"},
      {"CA directory, IP address", certs_.server(), certs_.ca_dir().string(), "127.0.0.1"},
      {"CA file, host name", certs_.server(), certs_.ca_file().string(), "localhost"},
      {"no verification, self-signed", certs_.self_signed(), false, "127.0.0.1"},
      {"no verification, other host", certs_.other_host(), false, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(json_ok, c.identity);
    const HttpReply reply = perform(get(server.url("/kavlo.json", c.host)), settings(c.verify));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok": true})");
  }
}

TEST_F(HttpsClient, RejectsCertificatesTheSettingDoesNotTrust) {
  const struct {
    const char* name;
    const test::CertificateFiles& identity;
    Verify verify;
    const char* host;
    const char* cause;
  } cases[] = {
      {"system trust, test CA",
       certs_.server(),
       {},
       "127.0.0.1",
       "unable to get local issuer certificate"},
      {"explicit system trust", certs_.server(), true, "127.0.0.1",
       "unable to get local issuer certificate"},
      {"self-signed", certs_.self_signed(), certs_.ca_file().string(), "127.0.0.1",
       "self-signed certificate"},
      {"self-signed, system trust",
       certs_.self_signed(),
       {},
       "localhost",
       "self-signed certificate"},
      {"certificate for another address", certs_.other_host(), certs_.ca_file().string(),
       "127.0.0.1", "IP address mismatch"},
      {"certificate for another name", certs_.other_host(), certs_.ca_dir().string(), "localhost",
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(json_ok, c.identity);
    const std::string url = server.url("/kavlo.json", c.host);
    expect_failure<TlsFailure>(
        [&] { (void)perform(get(url), settings(c.verify)); },
        "TLS handshake with " + url + " failed: certificate rejected (" + c.cause + ")");
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(HttpsClient, TreatsAPeerThatDoesNotSpeakTlsAsATlsFailure) {
  // Answers at once, in plain HTTP, whatever the client sends.
  RawServer server([](RawConnection& c) { c.send(http_reply(200, "OK", "{}")); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  try {
    (void)perform(get(url), settings(false));
    ADD_FAILURE() << "no failure";
  } catch (const TlsFailure& failure) {
    EXPECT_TRUE(std::string(failure.what()).starts_with("TLS handshake with " + url + " failed: "))
        << failure.what();
  }
}

TEST_F(HttpsClient, ReadsRepliesOfPeersThatCloseWithoutCloseNotify) {
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"content length", http_reply(200, "OK", R"({"a": 1})")},
      {"ended by closing", "HTTP/1.1 200 OK\r\n\r\n{\"a\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw server ends each connection with a bare TCP close.
    RawServer server(answer(c.reply), certs_.server());
    const HttpReply reply = perform(get(server.url()), settings(certs_.ca_file().string()));
    EXPECT_EQ(reply.body, R"({"a": 1})");
  }
}

TEST_F(HttpsClient, ChecksTheCertificateSettingBeforeConnecting) {
  RefusingPort port;
  const std::string url = "https://127.0.0.1:" + std::to_string(port.port()) + "/kavlo.json";
  const std::string missing = (certs_.dir() / "missing.pem").string();
  for (const std::string& path : {std::string(), missing}) {
    SCOPED_TRACE(path);
    expect_failure<CertificateSettingError>(
        [&] { (void)perform(get(url), settings(path)); },
        "Certificate file or directory '" + path + "' does not exist");
  }
}

TEST_F(HttpsClient, RefusesACertificateFileItCannotLoad) {
  const std::filesystem::path garbage = certs_.dir() / "garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  RefusingPort port;
  try {
    (void)perform(get("https://127.0.0.1:" + std::to_string(port.port()) + "/"),
                  settings(garbage.string()));
    ADD_FAILURE() << "no failure";
  } catch (const CertificateSettingError& failure) {
    EXPECT_TRUE(
        std::string(failure.what())
            .starts_with("Cannot load trusted certificates from '" + garbage.string() + "': "))
        << failure.what();
  }
}

TEST_F(HttpsClient, IgnoresTheCertificateSettingForPlainHttp) {
  HttpTestServer server(json_ok);
  const HttpReply reply = perform(get(server.url()), settings((certs_.dir() / "none").string()));
  EXPECT_EQ(reply.status, 200);
}

}  // namespace
}  // namespace kavlo::detail
