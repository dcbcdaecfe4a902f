// Loads: the words of an `outputs` key, a load's parts with ranges expanded, the kinds of
// sections, and the plans of targets that reach loads: each device once, with each output once.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "config/ini.hpp"
#include "config/loads.hpp"
#include "config/plan.hpp"
#include "support/case_names.hpp"
#include "support/expect_failure.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::config {
namespace {

struct WordCase {
  const char* name;
  const char* word;
  const char* device;
  std::vector<std::size_t> ids;
};

class LoadWords : public testing::TestWithParam<WordCase> {};

TEST_P(LoadWords, SplitAtTheLastColon) {
  const WordCase& c = GetParam();
  EXPECT_EQ(parse_load_word("web07", c.word), (LoadPart{.device = c.device, .ids = c.ids}));
}

INSTANTIATE_TEST_SUITE_P(
    Config, LoadWords,
    testing::Values(WordCase{"OneOutput", "pdu3:5", "pdu3", {5}},
                    WordCase{"ListAndRange", "pdu[1-2]:1-4,7", "pdu[1-2]", {1, 2, 3, 4, 7}},
                    WordCase{"RepeatsKeptOnce", "pdu3:2,1-3,2", "pdu3", {2, 1, 3}},
                    WordCase{
                        "UrlWithPort", "http://192.0.2.9:8080:2", "http://192.0.2.9:8080", {2}},
                    WordCase{"UrlWithPortAndPath",
                             "https://pdu:8443/kavlo.json:3",
                             "https://pdu:8443/kavlo.json",
                             {3}},
                    WordCase{"HostAndPort", "pdu3.lab:8080:5", "pdu3.lab:8080", {5}},
                    WordCase{"Ipv6", "http://[::1]:8080:1", "http://[::1]:8080", {1}},
                    WordCase{"SingleRange", "pdu3:6-6", "pdu3", {6}}),
    test::NameBy<&WordCase::name>{});

struct BadWordCase {
  const char* name;
  const char* word;
  const char* message;
};

class BadLoadWords : public testing::TestWithParam<BadWordCase> {};

TEST_P(BadLoadWords, AreRefusedNamingTheLoad) {
  const BadWordCase& c = GetParam();
  test::expect_failure<LoadError>([&] { (void)parse_load_word("web07", c.word); }, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Config, BadLoadWords,
    testing::Values(
        BadWordCase{
            "NoColon", "pdu3",
            "Invalid output word 'pdu3' in load 'web07': it has no ':IDS' after its device"},
        BadWordCase{"NoDevice", ":5",
                    "Invalid output word ':5' in load 'web07': it names no device"},
        BadWordCase{"NoIds", "pdu3:",
                    "Invalid output word 'pdu3:' in load 'web07': it names no outputs after its "
                    "last ':'"},
        // A URL whose IDs were forgotten reads its port as IDs only when they are valid ones;
        // a path after the port is never an ID list.
        BadWordCase{"UrlWithoutIds", "http://pdu:8080/kavlo.json",
                    "Invalid output word 'http://pdu:8080/kavlo.json' in load 'web07': "
                    "'8080/kavlo.json' is not an output ID from 1 to 10000"},
        BadWordCase{"Zero", "pdu3:0",
                    "Invalid output word 'pdu3:0' in load 'web07': '0' is not an output ID from 1 "
                    "to 10000"},
        BadWordCase{"TooHigh", "pdu3:10001",
                    "Invalid output word 'pdu3:10001' in load 'web07': '10001' is not an output "
                    "ID from 1 to 10000"},
        BadWordCase{"NotANumber", "pdu3:five",
                    "Invalid output word 'pdu3:five' in load 'web07': 'five' is not an output ID "
                    "from 1 to 10000"},
        BadWordCase{"EmptyListItem", "pdu3:1,,2",
                    "Invalid output word 'pdu3:1,,2' in load 'web07': '' is not an output ID from "
                    "1 to 10000"},
        BadWordCase{"Descending", "pdu3:4-2",
                    "Invalid output word 'pdu3:4-2' in load 'web07': the range '4-2' descends"},
        BadWordCase{"PasswordHidden", "http://admin:secret@pdu:x",
                    "Invalid output word 'http://admin:***@pdu:x' in load 'web07': 'x' is not an "
                    "output ID from 1 to 10000"}),
    test::NameBy<&BadWordCase::name>{});

const char* const config_text = R"([DEFAULT]
user = shared

[pdu1]
url = http://192.0.2.1
[pdu2]
url = http://192.0.2.2
[pdu3]
url = http://192.0.2.3

[web07]
outputs = pdu1:5 pdu2:5
[web08]
outputs = pdu1:6,5 pdu2:6
[storage]
outputs = pdu[1-2]:1-2 pdu1:3 http://192.0.2.1:1
[odd]
outputs = pdu3:1 http://[::1:2
[web]
devices = web0[7-8]
[mixed]
devices = web07 pdu1 pdu3 web
[twice]
devices = web mixed web07
[byurl]
devices = web07 http://192.0.2.2/kavlo.json
parallel = 2

[empty]
outputs =
[ofgroup]
outputs = web:1
[ofload]
outputs = web07:1
[both]
url = http://192.0.2.9
outputs = pdu1:1
[all3]
url = http://192.0.2.9
devices = pdu1
outputs = pdu1:1
[hasgroup]
devices = both
)";

class Loads : public testing::Test {
 protected:
  Loads()
      : configuration_(dir_.write("k.ini", config_text),
                       [](const std::string&) -> std::optional<std::string> { return {}; }) {}

  [[nodiscard]] Plan plan(const char* target) const {
    return plan_target(configuration_, target, {});
  }

  test::TempDir dir_;
  Configuration configuration_;
};

// A member's words and selection in a form that a failure shows at a glance:
// "pdu1 5[web07] 6[web08]", "pdu1 all", "pdu1 all 5[web07]", "pdu2 repeats 1".
std::string summary(const Plan& plan) {
  std::string text;
  for (const PlannedMember& member : plan.members) {
    text += text.empty() ? "" : "; ";
    text += member.word;
    if (member.repeat_of) {
      text += " repeats " + std::to_string(*member.repeat_of);
      continue;
    }
    if (member.failure) {
      text += " fails";
    }
    if (member.outputs.all) {
      text += " all";
    }
    for (const SelectedOutput& output : member.outputs.ids) {
      text.append(" ").append(std::to_string(output.id)).append("[");
      for (std::size_t i = 0; i < output.loads.size(); ++i) {
        text += (i == 0 ? "" : ",") + output.loads[i];
      }
      text += "]";
    }
  }
  return text;
}

TEST_F(Loads, ALoadsPartsExpandRangesAndMergeADeviceNamedTwice) {
  EXPECT_EQ(load_parts(configuration_.store(), "storage"),
            (std::vector<LoadPart>{{.device = "pdu1", .ids = {1, 2, 3}},
                                   {.device = "pdu2", .ids = {1, 2}},
                                   {.device = "http://192.0.2.1", .ids = {1}}}));
}

TEST_F(Loads, TheFilesLoadsAreListedByName) {
  EXPECT_EQ(load_names(configuration_.store()),
            (std::vector<std::string>{"all3", "both", "empty", "odd", "ofgroup", "ofload",
                                      "storage", "web07", "web08"}));
}

TEST_F(Loads, PlansReachEachDeviceOnceWithEachOutputOnce) {
  const struct {
    const char* target;
    const char* summary;
  } cases[] = {
      {"web07", "pdu1 5[web07]; pdu2 5[web07]"},
      {"web", "pdu1 5[web07,web08] 6[web08]; pdu2 5[web07] 6[web08]"},
      // A device named as a whole keeps all its outputs, and the loads' too.
      {"mixed", "pdu1 all 5[web07,web08] 6[web08]; pdu2 5[web07] 6[web08]; pdu3 all"},
      // The same load through nested groups counts once.
      {"twice", "pdu1 all 5[web07,web08] 6[web08]; pdu2 5[web07] 6[web08]; pdu3 all"},
      // Two spellings of one device: the second runs under the first, which holds both.
      {"storage",
       "pdu1 1[storage] 2[storage] 3[storage]; pdu2 1[storage] 2[storage]; "
       "http://192.0.2.1 repeats 0"},
      {"byurl", "pdu1 5[web07]; pdu2 all 5[web07]; http://192.0.2.2/kavlo.json repeats 1"},
      // A part whose device can't be resolved fails by itself.
      {"odd", "pdu3 1[odd]; http://[::1 fails 2[odd]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Plan result = plan(c.target);
    EXPECT_TRUE(result.group);
    EXPECT_EQ(summary(result), c.summary);
  }
  EXPECT_EQ(plan("web").loads, (std::vector<std::string>{"web07", "web08"}));
  EXPECT_EQ(plan("mixed").loads, (std::vector<std::string>{"web07", "web08"}));
  EXPECT_EQ(plan("byurl").parallel, 2U);
  EXPECT_EQ(plan("web07").parallel, default_parallel);
}

TEST_F(Loads, TargetsWithoutLoadsPlanAsBefore) {
  for (const char* target : {"pdu1", "http://192.0.2.7"}) {
    SCOPED_TRACE(target);
    const Plan result = plan(target);
    EXPECT_FALSE(result.group);
    EXPECT_FALSE(result.has_loads());
    EXPECT_EQ(summary(result), std::string(target) + " all");
  }
}

TEST_F(Loads, FaultsOfALoadOrOfASectionsKindFailThePlan) {
  const struct {
    const char* target;
    const char* message;
  } load_faults[] = {
      {"empty", "Load 'empty' names no outputs"},
      {"ofgroup", "Load 'ofgroup' names 'web', which is a group: a load names outputs of devices"},
      {"ofload", "Load 'ofload' names 'web07', which is a load: a load names outputs of devices"},
  };
  for (const auto& c : load_faults) {
    SCOPED_TRACE(c.target);
    test::expect_failure<LoadError>([&] { (void)plan(c.target); }, c.message);
  }
  const struct {
    const char* target;
    const char* message;
  } kind_faults[] = {
      {"both", "Section 'both' is a device (url) and a load (outputs): a section is one of them"},
      {"all3",
       "Section 'all3' is a device (url), a group (devices) and a load (outputs): a section is one "
       "of them"},
      {"hasgroup",
       "Section 'both' is a device (url) and a load (outputs): a section is one of them"},
  };
  for (const auto& c : kind_faults) {
    SCOPED_TRACE(c.target);
    test::expect_failure<SectionKindError>([&] { (void)plan(c.target); }, c.message);
  }
}

}  // namespace
}  // namespace kavlo::config
