// Which targets a probe accepts, and where their devices' settings come from.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exporter/target.hpp"
#include "support/expect_failure.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::exporter {
namespace {

const char* const config_text = R"([DEFAULT]
user = shared
password = shared-secret

[office]
url = http://192.0.2.10

[lab]
url = https://192.0.2.11

[192.0.2.20]
user = own
password = own-secret

[192.0.2.21]
timeout = 3

[rack]
devices = office lab http://192.0.2.3[0-1]
parallel = 4
)";

class Targets : public testing::Test {
 protected:
  Targets()
      : configuration_(dir_.write("k.ini", config_text),
                       [](const std::string&) { return std::optional<std::string>(); }) {}

  test::TempDir dir_;
  config::Configuration configuration_;
};

std::vector<std::string> labels(const ProbePlan& plan) {
  std::vector<std::string> result;
  for (const config::PlannedMember& device : plan.members) {
    result.push_back(device.shown_word);
  }
  return result;
}

TEST_F(Targets, ADeviceSectionIsOneDeviceWithTheToolsSettings) {
  const ProbePlan plan = plan_probe(configuration_, "office", {});
  ASSERT_EQ(labels(plan), std::vector<std::string>{"office"});
  ASSERT_TRUE(plan.members[0].settings);
  EXPECT_EQ(plan.members[0].settings->url, "http://192.0.2.10/kavlo.json");
  EXPECT_EQ(plan.members[0].settings->credentials.user, "shared");
  EXPECT_EQ(plan.parallel, 1U);
}

TEST_F(Targets, AGroupIsItsMembersWithItsParallelBound) {
  const ProbePlan plan = plan_probe(configuration_, "rack", {});
  EXPECT_EQ(labels(plan),
            (std::vector<std::string>{"office", "lab", "http://192.0.2.30", "http://192.0.2.31"}));
  EXPECT_EQ(plan.parallel, 4U);
}

TEST_F(Targets, ANameOutsideTheConfigurationIsRefused) {
  const struct {
    const char* target;
    TargetPolicy policy;
    const char* message;
  } cases[] = {
      {"nowhere", {}, "Target nowhere is not a device or group of the configuration"},
      // A host section holds credentials, but names no device.
      {"192.0.2.20", {}, "Target 192.0.2.20 is not a device or group of the configuration"},
      {"DEFAULT", {}, "Target DEFAULT is not a device or group of the configuration"},
      {"http://192.0.2.20/",
       {},
       "Target http://192.0.2.20/ is not a device or group of the configuration"},
      {"http://admin:hunter2@192.0.2.20/",
       {},
       "Target http://admin:***@192.0.2.20/ is not a device or group of the configuration"},
      {"ftp://192.0.2.20/",
       {.allow_urls = true},
       "Target ftp://192.0.2.20/ is not a device or group of the configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::expect_failure<TargetRefused>(
        [&] { (void)plan_probe(configuration_, c.target, c.policy); }, c.message);
  }
}

TEST_F(Targets, AnAllowedUrlGetsCredentialsFromItsOwnHostSectionOnly) {
  const struct {
    const char* url;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://192.0.2.20", "own", "own-secret"},
      // Neither DEFAULT's credentials nor another host's go to a host without its own.
      {"http://192.0.2.21", "", ""},
      {"http://192.0.2.99", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ProbePlan plan = plan_probe(configuration_, c.url, {.allow_urls = true});
    ASSERT_EQ(plan.members.size(), 1U);
    ASSERT_TRUE(plan.members[0].settings);
    EXPECT_EQ(plan.members[0].settings->credentials.user, c.user);
    EXPECT_EQ(plan.members[0].settings->credentials.password, c.password);
  }
}

}  // namespace
}  // namespace kavlo::exporter
