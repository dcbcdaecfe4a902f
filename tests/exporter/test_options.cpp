// kavlo-exporter's command line and the time a probe may take.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "exporter/options.hpp"
#include "exporter/server.hpp"
#include "support/expect_failure.hpp"

namespace kavlo::exporter {
namespace {

using namespace std::chrono_literals;

// With no arguments the exporter binds only the IPv4 loopback address on default_port, and
// allow_url_targets stays false.
TEST(Options, DefaultsListenOnLoopbackOnlyAndRefuseUrlTargets) {
  const ExporterOptions options = parse_options({});
  EXPECT_EQ(options.listen_host, "127.0.0.1");
  EXPECT_EQ(options.listen_port, default_port);
  EXPECT_FALSE(options.allow_url_targets);
}

// Both spellings are read, "--name value" and "--name=value". The brackets of an IPv6 listen
// address are dropped, so "[::1]:0" gives host "::1" and port 0. Seconds may be fractional: "0.25"
// becomes 250ms and "1.5" becomes 1500ms.
TEST(Options, ReadsEveryOption) {
  const ExporterOptions options =
      parse_options({"--listen", "[::1]:0", "--config=k.ini", "--allow-url-targets", "--max-probes",
                     "3", "--timeout-offset", "0.25", "--scrape-timeout", "4", "--address-file",
                     "a", "--stop-after", "1.5", "--quiet"});
  EXPECT_EQ(options.listen_host, "::1");
  EXPECT_EQ(options.listen_port, 0);
  EXPECT_EQ(options.config, "k.ini");
  EXPECT_TRUE(options.allow_url_targets);
  EXPECT_EQ(options.max_probes, 3U);
  EXPECT_EQ(options.timeout_offset, 250ms);
  EXPECT_EQ(options.scrape_timeout, 4s);
  EXPECT_EQ(options.address_file, "a");
  EXPECT_EQ(options.stop_after, 1500ms);
  EXPECT_TRUE(options.quiet);
}

// Each case must raise a UsageError with exactly its message: a listen value without a colon, port
// 65536 one past the range, zero probes, a negative stop time, a value-taking option at the end of
// the arguments, an unknown option, and a flag given a value with "=", which is reported under the
// flag's own name.
TEST(Options, RefusesWhatDoesNotFit) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--listen", "9750"}, "invalid value for --listen: expected ADDR:PORT"},
      {{"--listen", "127.0.0.1:65536"},
       "invalid value for --listen: expected a port from 0 to 65535"},
      {{"--max-probes", "0"},
       "invalid value for --max-probes: expected a whole number from 1 to 1024"},
      {{"--stop-after", "-1"},
       "invalid value for --stop-after: expected a number of seconds greater than 0, at most "
       "86400"},
      {{"--config"}, "option --config needs a value"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--quiet=yes"}, "unknown option --quiet"},
  };
  for (const auto& c : cases) {
    // The expected message labels any failure, so a broken case can be told from the others.
    SCOPED_TRACE(c.message);
    test::expect_failure<UsageError>([&] { (void)parse_options(c.args); }, c.message);
  }
}

// With a 10 s scrape timeout and a 500 ms offset, no header gives 10000 - 500 = 9500 ms and "3"
// gives 3000 - 500 = 2500 ms. For "0.8", 800 - 500 = 300 ms is below half of 800, so 400 ms. A
// header that is unparsable, negative, huge or empty gives the same 9500 ms as no header.
TEST(ProbeBudget, IsTheScrapeTimeoutLessTheOffsetButAtLeastHalfOfIt) {
  const ExporterOptions options{.timeout_offset = 500ms, .scrape_timeout = 10s};
  const struct {
    std::optional<std::string> header;
    std::chrono::milliseconds budget;
  } cases[] = {
      {std::nullopt, 9500ms}, {"3", 2500ms},  {"0.8", 400ms},  {"2.5", 2000ms},
      {"nonsense", 9500ms},   {"-1", 9500ms}, {"1e9", 9500ms}, {"", 9500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // The view points into c.header's string, which the cases array keeps alive for the call.
    std::optional<std::string_view> header;
    if (c.header) {
      header = *c.header;
    }
    EXPECT_EQ(probe_budget(header, options), c.budget);
  }
}

}  // namespace
}  // namespace kavlo::exporter
