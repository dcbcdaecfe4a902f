#include <gtest/gtest.h>

#include <string>

#include "kavlo/exceptions.hpp"
#include "kavlo/redact.hpp"
#include "support/expect_failure.hpp"
#include "url.hpp"

namespace kavlo::detail {
namespace {

using test::expect_failure;

struct SplitCase {
  const char* url;
  bool https;
  const char* host;
  HostKind kind;
  int port;
  const char* target;
  const char* host_header;
};

TEST(ParseUrl, SplitsWhatAnExchangeNeeds) {
  const SplitCase cases[] = {
      {"http://192.0.2.10/kavlo.json", false, "192.0.2.10", HostKind::ipv4, 80, "/kavlo.json",
       "192.0.2.10"},
      {"HTTPS://Device.example:8443/a/b?x=1&y=2#top", true, "Device.example", HostKind::name, 8443,
       "/a/b?x=1&y=2", "Device.example:8443"},
      {"http://[2001:db8::1]:8080/kavlo.json", false, "2001:db8::1", HostKind::ipv6, 8080,
       "/kavlo.json", "[2001:db8::1]:8080"},
      {"https://[::1]/", true, "::1", HostKind::ipv6, 443, "/", "[::1]"},
      // User info never reaches the Host header or the target.
      {"http://admin:secret@device.example/kavlo.json", false, "device.example", HostKind::name, 80,
       "/kavlo.json", "device.example"},
      {"http://device.example", false, "device.example", HostKind::name, 80, "/", "device.example"},
      {"http://device.example?x=1", false, "device.example", HostKind::name, 80, "/?x=1",
       "device.example"},
      {"http://device.example#frag", false, "device.example", HostKind::name, 80, "/",
       "device.example"},
      {"http://device.example:80/", false, "device.example", HostKind::name, 80, "/",
       "device.example"},
      {"https://device.example:/p", true, "device.example", HostKind::name, 443, "/p",
       "device.example"},
      {"https://device.example:80/p", true, "device.example", HostKind::name, 80, "/p",
       "device.example:80"},
      // The target goes out as written: no normalisation, no escaping.
      {"http://h/a/../b%20c;p?q=%41", false, "h", HostKind::name, 80, "/a/../b%20c;p?q=%41", "h"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    const Url url = parse_url(c.url);
    EXPECT_EQ(url.https, c.https);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.host_kind, c.kind);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.host_header(), c.host_header);
  }
}

TEST(ParseUrl, RejectsUrlsItCannotUse) {
  const struct {
    const char* url;
    const char* message;
  } cases[] = {
      {"192.0.2.10/kavlo.json",
       "Invalid device URL '192.0.2.10/kavlo.json': no scheme, expected http:// or https://"},
      {"", "Invalid device URL '': no scheme, expected http:// or https://"},
      {"localhost:8080/kavlo.json",
       "Invalid device URL 'localhost:8080/kavlo.json': no scheme, expected http:// or https://"},
      {"ftp://device.example/kavlo.json",
       "Invalid device URL 'ftp://device.example/kavlo.json': scheme 'ftp' is neither http nor "
       "https"},
      {"http:///kavlo.json", "Invalid device URL 'http:///kavlo.json': no host"},
      {"https://admin:secret@:443/", "Invalid device URL 'https://admin:***@:443/': no host"},
      {"http://device.example:99999/",
       "Invalid device URL 'http://device.example:99999/': "
       "invalid port '99999'"},
      {"http://device.example:0/",
       "Invalid device URL 'http://device.example:0/': invalid port '0'"},
      {"http://device.example:8a/",
       "Invalid device URL 'http://device.example:8a/': invalid port "
       "'8a'"},
      {"http://[::1/", "Invalid device URL 'http://[::1/': unterminated IPv6 address"},
      {"http://[fe80::zz]/",
       "Invalid device URL 'http://[fe80::zz]/': invalid IPv6 address "
       "'fe80::zz'"},
      {"http://[::1]x/",
       "Invalid device URL 'http://[::1]x/': unexpected text after the IPv6 "
       "address"},
      {"http://device.example/a b",
       "Invalid device URL 'http://device.example/a b': it contains "
       "a blank or a control character"},
      {"http://device.example/\r\nX-Injected: 1",
       "Invalid device URL 'http://device.example/\r\nX-Injected: 1': it contains a blank or a "
       "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    expect_failure<InvalidUrl>([&] { (void)parse_url(c.url); }, c.message);
  }
}

TEST(Redact, HidesTheSecretPartOfTheUserInfo) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://admin:secret@device.example/x", "http://admin:***@device.example/x"},
      {"https://admin:p@ss:w0rd@device.example:8443/", "https://admin:***@device.example:8443/"},
      {"http://admin:@device.example/", "http://admin:***@device.example/"},
      {"admin:secret@device.example/kavlo.json", "admin:***@device.example/kavlo.json"},
      // Without a colon the user info may be a password or a token: all of it is hidden, as when
      // the colon is percent-encoded.
      {"http://admin@device.example/x", "http://***@device.example/x"},
      {"http://SeCrEt@device.example/", "http://***@device.example/"},
      {"http://admin%3ASeCrEt@device.example/", "http://***@device.example/"},
      {"//SeCrEt@device.example", "//***@device.example"},
      {"SeCrEt@device.example", "***@device.example"},
      {"http://@device.example/", "http://@device.example/"},
      {"http://admin:SeCrEt@127.0.0.1:9/[5-1]", "http://admin:***@127.0.0.1:9/[5-1]"},
      // Too few or too many slashes make no authority, but the user info is still a secret.
      {"http:/admin:SeCrEt@127.0.0.1:9/", "http:/admin:***@127.0.0.1:9/"},
      {"https:///admin:SeCrEt@127.0.0.1:9/", "https:///admin:***@127.0.0.1:9/"},
      {"HTTP:/SeCrEt@device.example", "HTTP:/***@device.example"},
      {"http:admin:SeCrEt@device.example", "http:***@device.example"},
      {" http://admin:SeCrEt@127.0.0.1:9/", " http://admin:***@127.0.0.1:9/"},
      {"http://device.example:8080/x", "http://device.example:8080/x"},
      {"http:///device.example/x@y", "http:///device.example/x@y"},
      // An "@" after the authority is not user info.
      {"http://device.example/x?next=a:b@c", "http://device.example/x?next=a:b@c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(kavlo::redact_url(c.url), c.shown);
  }
}

}  // namespace
}  // namespace kavlo::detail
