// Protected outputs: the `protected` key of device and load sections read, and each member of a
// plan given the outputs that its device has protected, whichever word reaches the device.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "config/plan.hpp"
#include "config/protect.hpp"
#include "config/settings.hpp"
#include "support/case_names.hpp"
#include "support/expect_failure.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::config {
namespace {

struct IdsCase {
  const char* name;
  const char* text;
  std::vector<std::size_t> ids;
};

class ProtectedIds : public testing::TestWithParam<IdsCase> {};

TEST_P(ProtectedIds, ReadAsAscendingIdsEachOnce) {
  const IdsCase& c = GetParam();
  EXPECT_EQ(parse_protected_ids("pdu3", c.text), c.ids);
}

INSTANTIATE_TEST_SUITE_P(Config, ProtectedIds,
                         testing::Values(IdsCase{"One", "5", {5}}, IdsCase{"Blanks", "1 3", {1, 3}},
                                         IdsCase{"RangesAndCommas", "1-4,7", {1, 2, 3, 4, 7}},
                                         IdsCase{"MixedSeparators", " 7,\t2  1-2 ,", {1, 2, 7}},
                                         IdsCase{"OneWideRange", "10000-10000", {10000}}),
                         test::NameBy<&IdsCase::name>{});

struct BadCase {
  const char* name;
  const char* text;
  const char* message;
};

class BadProtectedIds : public testing::TestWithParam<BadCase> {};

TEST_P(BadProtectedIds, AreRefusedNamingTheSection) {
  const BadCase& c = GetParam();
  test::expect_failure<SettingError>([&] { (void)parse_protected_ids("pdu3", c.text); }, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Config, BadProtectedIds,
    testing::Values(
        BadCase{"Empty", " , ",
                "Invalid protected ' , ' in section 'pdu3': expecting output IDs and ranges such "
                "as '1 3' or '1-4,7'"},
        BadCase{"Zero", "0",
                "Invalid protected '0' in section 'pdu3': '0' is not an output ID "
                "from 1 to 10000"},
        BadCase{"TooHigh", "2 10001",
                "Invalid protected '2 10001' in section 'pdu3': '10001' is not an output ID from "
                "1 to 10000"},
        BadCase{"Word", "yes",
                "Invalid protected 'yes' in section 'pdu3': 'yes' is not an output ID from 1 to "
                "10000"},
        BadCase{"Descending", "4-2",
                "Invalid protected '4-2' in section 'pdu3': the range '4-2' descends"},
        BadCase{"OpenRange", "3-",
                "Invalid protected '3-' in section 'pdu3': '' is not an output ID from 1 to "
                "10000"}),
    test::NameBy<&BadCase::name>{});

TEST(ProtectedFlag, ReadsYesAndNoInAnyCaseAndRefusesOtherWords) {
  for (const char* yes : {"yes", "YES", "true", "On", "1"}) {
    EXPECT_TRUE(parse_protected_flag("db01", yes)) << yes;
  }
  for (const char* no : {"no", "False", "off", "0"}) {
    EXPECT_FALSE(parse_protected_flag("db01", no)) << no;
  }
  test::expect_failure<SettingError>([] { (void)parse_protected_flag("db01", "1 3"); },
                                     "Invalid protected '1 3' in load 'db01': expecting yes or no");
}

const char* const config_text = R"([DEFAULT]
user = admin
[pdu3]
url = http://127.0.0.1:8003
protected = 2 4-5
[pdu4]
url = http://127.0.0.1:8004/kavlo.json
[other]
url = http://127.0.0.1:8004
protected = 1
[db01]
outputs = pdu3:7 pdu4:3
protected = yes
[web07]
outputs = pdu4:6
protected = no
[rack]
devices = pdu3 pdu4 http://127.0.0.1:8005
[127.0.0.1:8005]
protected = 8
)";

class Protection : public testing::Test {
 protected:
  Protection()
      : configuration_(dir_.write("k.ini", config_text),
                       [](const std::string&) -> std::optional<std::string> { return {}; }) {}

  // Each member's protected outputs, "ID[section]" after its word: "pdu3 2[pdu3] 7[db01]".
  [[nodiscard]] std::vector<std::string> protection(const char* target) const {
    Plan plan = plan_target(configuration_, target, {});
    protect_plan(configuration_.store(), plan);
    std::vector<std::string> lines;
    for (const PlannedMember& member : plan.members) {
      std::string line = member.word;
      for (const ProtectedOutput& output : member.protected_outputs) {
        line.append(" ").append(std::to_string(output.id)).append("[").append(output.section);
        line += ']';
      }
      lines.push_back(line);
    }
    return lines;
  }

  test::TempDir dir_;
  Configuration configuration_;
};

TEST_F(Protection, FollowsTheDeviceWhicheverWordReachesIt) {
  using Lines = std::vector<std::string>;
  // The device's own section and a load on it both protect; the first section names an output.
  EXPECT_EQ(protection("pdu3"), Lines{"pdu3 2[pdu3] 4[pdu3] 5[pdu3] 7[db01]"});
  // Its URL in another spelling, with a password and the path spelled out.
  EXPECT_EQ(
      protection("http://admin:secret@127.0.0.1:08003/kavlo.json"),
      Lines{"http://admin:secret@127.0.0.1:08003/kavlo.json 2[pdu3] 4[pdu3] 5[pdu3] 7[db01]"});
  // A second section for one device adds its outputs; `protected = no` adds none.
  EXPECT_EQ(protection("pdu4"), Lines{"pdu4 1[other] 3[db01]"});
  // Through a group, and a section that only a URL's host names.
  EXPECT_EQ(protection("rack"),
            (Lines{"pdu3 2[pdu3] 4[pdu3] 5[pdu3] 7[db01]", "pdu4 1[other] 3[db01]",
                   "http://127.0.0.1:8005 8[127.0.0.1:8005]"}));
  // Through a load: the device's protection, not only the load's outputs.
  EXPECT_EQ(protection("web07"), Lines{"pdu4 1[other] 3[db01]"});
  // A device that nothing protects.
  EXPECT_EQ(protection("http://127.0.0.1:8006"), Lines{"http://127.0.0.1:8006"});
}

TEST_F(Protection, IsRefusedWhereItWouldProtectMoreThanTheSectionShows) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[DEFAULT]\nprotected = 1\n[pdu]\nurl = http://127.0.0.1:8003\n",
       "protected is set in DEFAULT: name the outputs in a device's or a load's section"},
      {"[pdu]\nurl = http://127.0.0.1:8003\n[rack]\ndevices = pdu\nprotected = 1\n",
       "Section 'rack' is a group: protected belongs in a device's or a load's section"},
      {"[pdu]\nurl = http://127.0.0.1:8003\nprotected = all\n",
       "Invalid protected 'all' in section 'pdu': 'all' is not an output ID from 1 to 10000"},
      {"[pdu]\nurl = http://127.0.0.1:8003\n[db]\noutputs = pdu:1\nprotected = 1-2\n",
       "Invalid protected '1-2' in load 'db': expecting yes or no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Configuration configuration(
        dir_.write("bad.ini", c.text),
        [](const std::string&) -> std::optional<std::string> { return {}; });
    Plan plan = plan_target(configuration, "pdu", {});
    test::expect_failure<SettingError>([&] { protect_plan(configuration.store(), plan); },
                                       c.message);
  }
}

}  // namespace
}  // namespace kavlo::config
