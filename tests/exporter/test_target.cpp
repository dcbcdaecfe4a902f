// Which targets a probe accepts, where their devices' settings come from, and which outputs the
// file's loads name, device by device.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/device_url.hpp"
#include "config/errors.hpp"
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

[hosts]
devices = 192.0.2.2[0-1]
scheme = https
port = 8443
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

// A group's scheme makes hosts of its words; each host's own section gives its credentials.
TEST_F(Targets, AGroupOfHostsProbesTheirUrls) {
  const ProbePlan plan = plan_probe(configuration_, "hosts", {});
  ASSERT_EQ(labels(plan), (std::vector<std::string>{"192.0.2.20", "192.0.2.21"}));
  ASSERT_TRUE(plan.members[0].settings && plan.members[1].settings);
  EXPECT_EQ(plan.members[0].settings->url, "https://192.0.2.20:8443/kavlo.json");
  EXPECT_EQ(plan.members[1].settings->url, "https://192.0.2.21:8443/kavlo.json");
  // The host key holds the port: [192.0.2.20] is not its section, so DEFAULT's user applies.
  EXPECT_EQ(plan.members[0].settings->credentials.user, "shared");
}

TEST_F(Targets, ANameOutsideTheConfigurationIsRefused) {
  const struct {
    const char* target;
    TargetPolicy policy;
    const char* message;
  } cases[] = {
      {"nowhere", {}, "Target nowhere is not a device, group or load of the configuration"},
      // A host section holds credentials, but names no device.
      {"192.0.2.20", {}, "Target 192.0.2.20 is not a device, group or load of the configuration"},
      {"DEFAULT", {}, "Target DEFAULT is not a device, group or load of the configuration"},
      {"http://192.0.2.20/",
       {},
       "Target http://192.0.2.20/ is not a device, group or load of the configuration"},
      {"http://admin:hunter2@192.0.2.20/",
       {},
       "Target http://admin:***@192.0.2.20/ is not a device, group or load of the configuration"},
      {"ftp://192.0.2.20/",
       {.allow_urls = true},
       "Target ftp://192.0.2.20/ is not a device, group or load of the configuration"},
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

// Loads on the devices of config_text's kind: a dual-fed machine, one on two devices and a URL
// with a port, and loads that can't be read or resolved.
const char* const loads_text = R"([DEFAULT]
user = shared
password = shared-secret

[pdu3]
url = http://192.0.2.3

[pdu4]
url = http://192.0.2.4

[slow]
url = http://192.0.2.5

[192.0.2.5]
timeout = never

[web07]
outputs = pdu3:5 pdu4:5

[storage]
outputs = pdu[3-4]:1-2,7 HTTP://192.0.2.9:8080:2
parallel = 3

[half]
outputs = slow:1 http://192.0.2.3:80/kavlo.json:8

[unreadable]
outputs = pdu3

[racks]
devices = web07 pdu4
)";

class LoadTargets : public testing::Test {
 protected:
  LoadTargets()
      : configuration_(dir_.write("k.ini", loads_text),
                       [](const std::string&) { return std::optional<std::string>(); }) {}

  test::TempDir dir_;
  config::Configuration configuration_;
};

// What a member exports: "all", or its selected IDs.
std::vector<std::string> selections(const ProbePlan& plan) {
  std::vector<std::string> result;
  for (const config::PlannedMember& device : plan.members) {
    std::string text = device.shown_word + ":";
    if (device.outputs.all) {
      text += "all";
    }
    for (const config::SelectedOutput& output : device.outputs.ids) {
      text.append(" ").append(std::to_string(output.id));
    }
    result.push_back(text);
  }
  return result;
}

TEST_F(LoadTargets, ALoadIsAConfiguredTargetOfItsDevicesAndOutputs) {
  EXPECT_TRUE(is_configured_target(configuration_, "web07"));
  const ProbePlan web07 = plan_probe(configuration_, "web07", {});
  EXPECT_TRUE(web07.group);
  EXPECT_EQ(selections(web07), (std::vector<std::string>{"pdu3: 5", "pdu4: 5"}));
  ASSERT_TRUE(web07.members[1].settings);
  EXPECT_EQ(web07.members[1].settings->credentials.user, "shared");
  EXPECT_EQ(web07.parallel, config::default_parallel);

  const ProbePlan storage = plan_probe(configuration_, "storage", {});
  EXPECT_EQ(selections(storage),
            (std::vector<std::string>{"pdu3: 1 2 7", "pdu4: 1 2 7", "HTTP://192.0.2.9:8080: 2"}));
  EXPECT_EQ(storage.parallel, 3U);

  // A group that holds a load and a whole device exports all of that device.
  EXPECT_EQ(selections(plan_probe(configuration_, "racks", {})),
            (std::vector<std::string>{"pdu3: 5", "pdu4:all 5"}));
}

TEST_F(LoadTargets, ALoadThatCantBeReadIsTheProbesFailure) {
  EXPECT_THROW((void)plan_probe(configuration_, "unreadable", {}), config::LoadError);
}

TEST_F(LoadTargets, TheIndexHoldsEveryLoadsOutputsByDeviceAndLeavesOutWhatCantBeResolved) {
  std::vector<std::pair<std::string, std::string>> left_out;
  const LoadIndex index =
      index_loads(configuration_, [&left_out](const std::string& load, const std::string& message) {
        left_out.emplace_back(load, message);
      });
  const auto at = [&index](const std::string& url) {
    const auto found = index.find(config::device_url_identity(url));
    return found == index.end() ? std::vector<LoadOutput>{} : found->second;
  };
  // Each device's outputs in the order of the loads' names; any spelling of the URL finds them.
  EXPECT_EQ(at("http://192.0.2.3/kavlo.json"),
            (std::vector<LoadOutput>{
                {"half", 8}, {"storage", 1}, {"storage", 2}, {"storage", 7}, {"web07", 5}}));
  EXPECT_EQ(
      at("http://192.0.2.4/kavlo.json"),
      (std::vector<LoadOutput>{{"storage", 1}, {"storage", 2}, {"storage", 7}, {"web07", 5}}));
  EXPECT_EQ(at("http://192.0.2.9:8080/kavlo.json"), (std::vector<LoadOutput>{{"storage", 2}}));
  EXPECT_EQ(index.size(), 3U);

  // A load's word whose device can't be resolved loses that word; a load that can't be read,
  // all of it.
  ASSERT_EQ(left_out.size(), 2U);
  EXPECT_EQ(left_out[0].first, "half");
  EXPECT_TRUE(left_out[0].second.starts_with("slow: ")) << left_out[0].second;
  EXPECT_EQ(left_out[1].first, "unreadable");
  EXPECT_NE(left_out[1].second.find("unreadable"), std::string::npos) << left_out[1].second;
}

TEST_F(Targets, AFileWithoutLoadsIndexesNone) {
  EXPECT_TRUE(index_loads(configuration_).empty());
}

}  // namespace
}  // namespace kavlo::exporter
