// The plan for a target: one member for a device, a group's members in order with repeats
// marked, and each member's configuration failure kept as its own.

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/errors.hpp"
#include "config/groups.hpp"
#include "config/ini.hpp"
#include "config/plan.hpp"
#include "config/url_split.hpp"
#include "support/expect_failure.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::config {
namespace {

// A configuration fault is not a device fault.
static_assert(!std::is_base_of_v<KavloException, ConfigError>);
static_assert(std::is_base_of_v<std::runtime_error, ConfigError>);
static_assert(std::is_base_of_v<ConfigError, ConfigFileError>);
static_assert(std::is_base_of_v<ConfigError, SettingError>);
static_assert(std::is_base_of_v<ConfigError, GroupError>);
static_assert(std::is_base_of_v<ConfigError, IniFileError>);
static_assert(std::is_base_of_v<ConfigError, IniFormatError>);
static_assert(std::is_base_of_v<ConfigError, IniEncodingError>);
static_assert(std::is_base_of_v<ConfigError, IniLookupError>);
static_assert(std::is_base_of_v<ConfigError, UrlSplitError>);

const char* const config_text = R"([DEFAULT]
user = shared

[pdu1]
url = http://192.0.2.1

[slow]
url = http://192.0.2.5

[192.0.2.5]
timeout = soon

[192.0.2.6]
password = own

[rack]
devices = pdu1 http://192.0.2.[2-3] http://192.0.2.1/kavlo.json slow HTTP://192.0.2.2:80 http://[::1/
parallel = 3

[loop]
devices = rack2
[rack2]
devices = loop

[wide]
devices = pdu1
parallel = many
)";

class Plans : public testing::Test {
 protected:
  Plans()
      : configuration_(dir_.write("k.ini", config_text),
                       [](const std::string& name) -> std::optional<std::string> {
                         if (name == "KAVLO_PASSWORD") {
                           return "from-environment";
                         }
                         return std::nullopt;
                       }) {}

  test::TempDir dir_;
  Configuration configuration_;
};

std::vector<std::string> words(const Plan& plan) {
  std::vector<std::string> result;
  for (const PlannedMember& member : plan.members) {
    result.push_back(member.word);
  }
  return result;
}

std::string message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST_F(Plans, ADeviceIsAPlanOfOneMemberConcerningAllItsOutputs) {
  for (const char* target : {"pdu1", "http://admin:secret@192.0.2.9"}) {
    SCOPED_TRACE(target);
    const Plan plan = plan_target(configuration_, target, {});
    EXPECT_FALSE(plan.group);
    EXPECT_EQ(plan.parallel, 1U);
    ASSERT_EQ(words(plan), std::vector<std::string>{target});
    const PlannedMember& member = plan.members.front();
    EXPECT_EQ(member.shown_word, redact_url(target));
    ASSERT_TRUE(member.settings);
    EXPECT_FALSE(member.failure);
    EXPECT_FALSE(member.repeat_of);
    EXPECT_TRUE(member.runs());
    EXPECT_TRUE(member.outputs.all);
    EXPECT_TRUE(member.outputs.ids.empty());
  }
  EXPECT_EQ(plan_target(configuration_, "pdu1", {}).members[0].settings->url,
            "http://192.0.2.1/kavlo.json");
}

TEST_F(Plans, AGroupIsItsMembersInOrderWithRepeatsMarked) {
  const Plan plan = plan_target(configuration_, "rack", {});
  EXPECT_TRUE(plan.group);
  EXPECT_EQ(plan.parallel, 3U);
  ASSERT_EQ(words(plan), (std::vector<std::string>{"pdu1", "http://192.0.2.2", "http://192.0.2.3",
                                                   "http://192.0.2.1/kavlo.json", "slow",
                                                   "HTTP://192.0.2.2:80", "http://[::1/"}));
  const std::vector<std::optional<std::size_t>> repeats = {
      std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, 1, std::nullopt};
  for (std::size_t i = 0; i < plan.members.size(); ++i) {
    SCOPED_TRACE(plan.members[i].word);
    EXPECT_EQ(plan.members[i].repeat_of, repeats[i]);
    EXPECT_TRUE(plan.members[i].outputs.all);
  }
  // A repeat keeps its settings: it names a device that runs, under the first word.
  ASSERT_TRUE(plan.members[3].settings);
  EXPECT_FALSE(plan.members[3].runs());
}

TEST_F(Plans, AMembersConfigurationFailureIsKeptWhileTheOthersArePlanned) {
  const Plan plan = plan_target(configuration_, "rack", {});
  ASSERT_EQ(plan.members.size(), 7U);
  const PlannedMember& slow = plan.members[4];
  ASSERT_TRUE(slow.failure);
  EXPECT_FALSE(slow.settings);
  EXPECT_FALSE(slow.runs());
  test::expect_failure<SettingError>(
      [&] { std::rethrow_exception(slow.failure); },
      "Invalid timeout 'soon': expecting a number of seconds greater than 0, at most 86400");
  const PlannedMember& unsplit = plan.members[6];
  ASSERT_TRUE(unsplit.failure);
  EXPECT_FALSE(unsplit.settings);
  EXPECT_EQ(message(unsplit.failure), "Invalid IPv6 URL");
  test::expect_failure<UrlSplitError>([&] { std::rethrow_exception(unsplit.failure); },
                                      "Invalid IPv6 URL");
  for (const std::size_t planned : {0U, 1U, 2U}) {
    ASSERT_TRUE(plan.members[planned].settings);
    EXPECT_FALSE(plan.members[planned].failure);
    EXPECT_EQ(plan.members[planned].settings->credentials.user, "shared");
  }
}

TEST_F(Plans, TheNoteHearsEachMembersStepsUnderItsIndex) {
  std::vector<std::pair<std::size_t, std::string>> heard;
  static_cast<void>(
      plan_target(configuration_, "rack", {}, [&heard](std::size_t member, std::string step) {
        heard.emplace_back(member, std::move(step));
      }));
  // Every member but the URL that can't be split gets as far as completing its URL.
  std::vector<std::pair<std::size_t, std::string>> expected;
  for (const std::size_t member : {0U, 1U, 2U, 3U, 4U, 5U}) {
    expected.emplace_back(member, "completing the device URL");
  }
  EXPECT_EQ(heard, expected);
}

TEST_F(Plans, AFailureOfTheGroupItselfIsThrown) {
  test::expect_failure<GroupError>([&] { (void)plan_target(configuration_, "loop", {}); },
                                   "Group 'loop' names itself: 'loop' -> 'rack2' -> 'loop'");
  test::expect_failure<SettingError>(
      [&] { (void)plan_target(configuration_, "wide", {}); },
      "Invalid parallel 'many': expecting a whole number from 1 to 1024");
  // A typed bound wins over the configured one.
  EXPECT_EQ(plan_target(configuration_, "wide", {.parallel = "2"}).parallel, 2U);
}

// A set's stagger: the group's or load's section, else DEFAULT; for one device its section, else
// DEFAULT; the command line over both. Only a set looks at the keys.
TEST(StaggerPlans, ComeFromTheCommandLineTheTargetsSectionOrDefault) {
  test::TempDir dir;
  const Configuration configuration(dir.write("s.ini", R"([DEFAULT]
stagger = 2
batch = 4
[pdu1]
url = http://192.0.2.1
stagger = 0.25
[pdu2]
url = http://192.0.2.2
[rack]
devices = pdu1 pdu2
stagger = 1.5
batch = 3
[web]
outputs = pdu1:1 pdu2:2
batch = 2
)"),
                                    [](const std::string&) { return std::nullopt; });
  const TypedSettings set{.switching = true};
  const struct {
    const char* target;
    TypedSettings typed;
    std::optional<Stagger> stagger;
  } cases[] = {
      {"rack", set, Stagger{.pause = std::chrono::milliseconds(1500), .text = "1.5", .batch = 3}},
      {"web", set, Stagger{.pause = std::chrono::seconds(2), .text = "2", .batch = 2}},
      {"pdu1", set, Stagger{.pause = std::chrono::milliseconds(250), .text = "0.25", .batch = 4}},
      {"pdu2", set, Stagger{.pause = std::chrono::seconds(2), .text = "2", .batch = 4}},
      {"http://192.0.2.9", set, Stagger{.pause = std::chrono::seconds(2), .text = "2", .batch = 4}},
      // Typed values win; a pause rounds up to whole milliseconds.
      {"rack",
       {.stagger = "0.0001", .batch = "1", .switching = true},
       Stagger{.pause = std::chrono::milliseconds(1), .text = "0.0001", .batch = 1}},
      {"rack",
       {.stagger = "3600", .batch = "1024", .switching = true},
       Stagger{.pause = std::chrono::hours(1), .text = "3600", .batch = 1024}},
      // get and info have no steps.
      {"rack", {}, std::nullopt},
      {"pdu1", {.stagger = "1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(plan_target(configuration, c.target, c.typed).stagger, c.stagger);
  }
}

TEST(StaggerPlans, NoStaggerKeyNoStepsWhateverTheBatch) {
  test::TempDir dir;
  const Configuration configuration(
      dir.write("s.ini", "[DEFAULT]\nbatch = many\n[rack]\ndevices = http://192.0.2.1\n"),
      [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(plan_target(configuration, "rack", {.switching = true}).stagger, std::nullopt);
  EXPECT_EQ(plan_target(configuration, "rack", {.batch = "2", .switching = true}).stagger,
            std::nullopt);
}

TEST(StaggerPlans, BadValuesAreRefusedForASetOnly) {
  const std::string seconds = "': expecting a number of seconds greater than 0, at most 3600";
  const std::string whole = "': expecting a whole number from 1 to 1024";
  const struct {
    const char* keys;
    std::string message;
  } cases[] = {
      {"stagger = 0", "Invalid stagger '0" + seconds},
      {"stagger = -1", "Invalid stagger '-1" + seconds},
      {"stagger = 3600.5", "Invalid stagger '3600.5" + seconds},
      {"stagger = soon", "Invalid stagger 'soon" + seconds},
      {"stagger = nan", "Invalid stagger 'nan" + seconds},
      {"stagger = 1\nbatch = 0", "Invalid batch '0" + whole},
      {"stagger = 1\nbatch = 1025", "Invalid batch '1025" + whole},
      {"stagger = 1\nbatch = 2.5", "Invalid batch '2.5" + whole},
      {"stagger = 1\nbatch = -3", "Invalid batch '-3" + whole},
      {"stagger = 1\nbatch =", "Invalid batch '" + whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    test::TempDir dir;
    const Configuration configuration(
        dir.write("s.ini",
                  std::string("[DEFAULT]\n") + c.keys + "\n[rack]\ndevices = http://192.0.2.1\n"),
        [](const std::string&) { return std::nullopt; });
    for (const char* target : {"rack", "http://192.0.2.1"}) {
      test::expect_failure<SettingError>(
          [&] { (void)plan_target(configuration, target, {.switching = true}); }, c.message);
      // get and info don't look at the keys.
      EXPECT_EQ(plan_target(configuration, target, {}).stagger, std::nullopt);
    }
  }
}

TEST_F(Plans, CredentialsMayComeFromTheHostSectionAlone) {
  const TypedSettings host_only{.credentials = CredentialSource::host_section_only};
  const struct {
    const char* target;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://192.0.2.6", "", "own"},
      {"http://192.0.2.7", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Plan plan = plan_target(configuration_, c.target, host_only);
    ASSERT_TRUE(plan.members.at(0).settings);
    EXPECT_EQ(plan.members[0].settings->credentials.user, c.user);
    EXPECT_EQ(plan.members[0].settings->credentials.password, c.password);
  }
  // Otherwise DEFAULT and the environment have their say.
  const Plan usual = plan_target(configuration_, "http://192.0.2.7", {});
  EXPECT_EQ(usual.members.at(0).settings->credentials.user, "shared");
  EXPECT_EQ(usual.members[0].settings->credentials.password, "from-environment");
}

}  // namespace
}  // namespace kavlo::config
