#include <gtest/gtest.h>

#include <string>

#include "config/device_url.hpp"
#include "config/url_split.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::config::complete_url;
using kavlo::config::device_url_identity;
using kavlo::config::host_key;
using kavlo::config::split_url;
using kavlo::config::UrlParts;
using kavlo::config::UrlSplitError;

struct UrlCase {
  const char* device;
  const char* host_key;
  const char* url;  // as the tool uses it
};

TEST(UrlSplit, HostKeyAndCompletedUrl) {
  const UrlCase cases[] = {
      // No path: the JSON endpoint is added; port, query and fragment stay in place.
      {"http://192.0.2.10", "192.0.2.10", "http://192.0.2.10/kavlo.json"},
      {"https://pdu.example.org:8443", "pdu.example.org:8443",
       "https://pdu.example.org:8443/kavlo.json"},
      {"http://192.0.2.10?a=1#top", "192.0.2.10", "http://192.0.2.10/kavlo.json?a=1#top"},
      {"http://192.0.2.10#top", "192.0.2.10", "http://192.0.2.10/kavlo.json#top"},
      {"//192.0.2.10:81", "192.0.2.10:81", "//192.0.2.10:81/kavlo.json"},
      // A path, even "/", is kept.
      {"http://192.0.2.10/", "192.0.2.10", "http://192.0.2.10/"},
      {"http://192.0.2.10/api/status.json", "192.0.2.10", "http://192.0.2.10/api/status.json"},
      // The scheme comes back in lower case, the rest as typed; empty parts lose their marks.
      {"HTTPS://PDU.Example.org", "PDU.Example.org", "https://PDU.Example.org/kavlo.json"},
      {"http://192.0.2.10?", "192.0.2.10", "http://192.0.2.10/kavlo.json"},
      {"http://192.0.2.10/x?#", "192.0.2.10", "http://192.0.2.10/x"},
      {"http://192.0.2.10/x;", "192.0.2.10", "http://192.0.2.10/x"},
      // Parameters belong to the last path segment.
      {"http://h/a;p/b;q?z#f", "h", "http://h/a;p/b;q?z#f"},
      // User information and IPv6 addresses are part of the network location.
      {"http://admin:secret@[2001:db8::1]:8080", "admin:secret@[2001:db8::1]:8080",
       "http://admin:secret@[2001:db8::1]:8080/kavlo.json"},
      // Without "//" there is no network location, and the text is a path.
      {"192.0.2.10", "", "192.0.2.10"},
      {"office", "", "office"},
      {"192.0.2.10:80/x", "", "192.0.2.10:80/x"},
      {"[2001:db8::1", "", "[2001:db8::1"},
      // A scheme needs a letter first; "office:80" has the scheme "office" and the path "80".
      {"office:80", "", "office:80"},
      {"1http://h", "", "1http://h"},
      // Copy-and-paste leftovers: leading blanks, tabs and line breaks.
      {"  http://h\n", "h", "http://h/kavlo.json"},
      {"ht\ttp://h", "h", "http://h/kavlo.json"},
      {"", "", "/kavlo.json"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(host_key(c.device), c.host_key);
    EXPECT_EQ(complete_url(c.device), c.url);
  }
}

TEST(UrlSplit, SplitsIntoSixParts) {
  EXPECT_EQ(split_url("HTTP://u@h:1/a/b;p?q=1&r#frag"),
            (UrlParts{"http", "u@h:1", "/a/b", "p", "q=1&r", "frag"}));
  // Only the first "?" and "#" separate; a "#" before the "?" makes the rest a fragment.
  EXPECT_EQ(split_url("http://h/p?q?r#f#g"), (UrlParts{"http", "h", "/p", "", "q?r", "f#g"}));
  EXPECT_EQ(split_url("http://h/p#f?q"), (UrlParts{"http", "h", "/p", "", "", "f?q"}));
  // Schemes without parameters keep the ";" in the path.
  EXPECT_EQ(split_url("git://h/a;b"), (UrlParts{"git", "h", "/a;b", "", "", ""}));
}

TEST(UrlSplit, UnbalancedBracketsInTheNetworkLocationFail) {
  for (const char* device :
       {"http://[2001:db8::1", "http://2001:db8::1]/x", "//[::1?q", "https://user]@h"}) {
    SCOPED_TRACE(device);
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(host_key(device)), UrlSplitError, "Invalid IPv6 URL");
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(complete_url(device)), UrlSplitError,
                           "Invalid IPv6 URL");
  }
}

// The spellings of one device URL read as one; other URLs stay apart.
TEST(DeviceUrlIdentity, SpellingsOfOneUrlReadAsOne) {
  const struct {
    const char* url;
    const char* identity;
  } cases[] = {
      {"http://127.0.0.1:8081/kavlo.json", "http://127.0.0.1:8081/kavlo.json"},
      {"HTTP://127.0.0.1:08081/kavlo.json#top", "http://127.0.0.1:8081/kavlo.json"},
      {"http://admin:secret@127.0.0.1:8081/kavlo.json", "http://127.0.0.1:8081/kavlo.json"},
      {"http://admin@127.0.0.1:8081", "http://127.0.0.1:8081/kavlo.json"},
      {"http://127.1:8081/kavlo.json", "http://127.0.0.1:8081/kavlo.json"},
      {"http://0x7f.0.0.1:8081/kavlo.json", "http://127.0.0.1:8081/kavlo.json"},
      {"http://[::ffff:127.0.0.1]:8081/kavlo.json", "http://127.0.0.1:8081/kavlo.json"},
      {"http://[0:0::1]:8081/kavlo.json", "http://[::1]:8081/kavlo.json"},
      {"http://PDU1.Lab:80/kavlo.json", "http://pdu1.lab/kavlo.json"},
      {"https://pdu1:443/kavlo.json", "https://pdu1/kavlo.json"},
      {"https://pdu1:/kavlo.json", "https://pdu1/kavlo.json"},
      {"https://pdu1:80/kavlo.json", "https://pdu1:80/kavlo.json"},
      {"http://pdu1/Kavlo.json?x=1", "http://pdu1/Kavlo.json?x=1"},
      {"http://pdu1/", "http://pdu1/"},
      {"http://localhost:8081/kavlo.json", "http://localhost:8081/kavlo.json"},
      {"http://pdu1:80a/kavlo.json", "http://pdu1:80a/kavlo.json"},
      {"pdu1", "pdu1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_url_identity(c.url), c.identity) << c.url;
  }
}

}  // namespace
