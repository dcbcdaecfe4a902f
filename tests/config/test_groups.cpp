#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <string>
#include <vector>

#include "config/groups.hpp"
#include "config/ini.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::config::expand_ranges;
using kavlo::config::group_members;
using kavlo::config::IniStore;
using kavlo::config::split_device_list;
using Words = std::vector<std::string>;

TEST(Groups, RangesExpandLikeHostLists) {
  const struct {
    const char* word;
    Words words;
  } cases[] = {
      {"pdu", {"pdu"}},
      {"pdu[1-3]", {"pdu1", "pdu2", "pdu3"}},
      {"pdu[08-11].lab", {"pdu08.lab", "pdu09.lab", "pdu10.lab", "pdu11.lab"}},
      {"pdu[1-2]-[a]", {"pdu1-[a]", "pdu2-[a]"}},
      {"rack[1,3,5-7]", {"rack1", "rack3", "rack5", "rack6", "rack7"}},
      {"r[1-2]p[01-02]", {"r1p01", "r1p02", "r2p01", "r2p02"}},
      {"[7]", {"7"}},
      {"p[9-11]", {"p9", "p10", "p11"}},
      {"p[0-1]", {"p0", "p1"}},
      // The largest bound ends its range.
      {"pdu[18446744073709551615]", {"pdu18446744073709551615"}},
      {"p[18446744073709551614-18446744073709551615]",
       {"p18446744073709551614", "p18446744073709551615"}},
      // IPv6 literals and other brackets are not ranges.
      {"http://[::1]:8080/kavlo.json", {"http://[::1]:8080/kavlo.json"}},
      {"https://[fe80::1]/", {"https://[fe80::1]/"}},
      {"http://[2001:db8::7]:[1-2]", {"http://[2001:db8::7]:1", "http://[2001:db8::7]:2"}},
      {"pdu[", {"pdu["}},
      {"pdu]1[", {"pdu]1["}},
      {"pdu[]", {"pdu[]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_ranges(c.word), c.words) << c.word;
  }
}

TEST(Groups, BadRangesAreErrors) {
  const struct {
    const char* word;
    const char* message;
  } cases[] = {
      {"pdu[3-1]", "Invalid range in device word 'pdu[3-1]': '3-1' runs backwards"},
      {"pdu[1-]", "Invalid range in device word 'pdu[1-]': '' is not a number"},
      {"pdu[1,,2]", "Invalid range in device word 'pdu[1,,2]': '' is not a number"},
      {"pdu[1-2-3]", "Invalid range in device word 'pdu[1-2-3]': '2-3' is not a number"},
      {"pdu[99999999999999999999]",
       "Invalid range in device word 'pdu[99999999999999999999]': '99999999999999999999' is not a "
       "number"},
      {"pdu[1-10001]", "Device word 'pdu[1-10001]' stands for more than 10000 devices"},
      {"a[1-100]b[1-101]", "Device word 'a[1-100]b[1-101]' stands for more than 10000 devices"},
      {"pdu[0-18446744073709551615]",
       "Device word 'pdu[0-18446744073709551615]' stands for more than 10000 devices"},
      {"pdu[1-5000,18446744073709551615,0-4999]",
       "Device word 'pdu[1-5000,18446744073709551615,0-4999]' stands for more than 10000 devices"},
      // A URL's user info is shown as every message shows it, and a range inside it isn't named.
      {"http://admin:SeCrEt@127.0.0.1:9/[1-20000]",
       "Device word 'http://admin:***@127.0.0.1:9/[1-20000]' stands for more than 10000 devices"},
      {"http://admin:SeCrEt@127.0.0.1:9/[5-1]",
       "Invalid range in device word 'http://admin:***@127.0.0.1:9/[5-1]': '5-1' runs backwards"},
      {"http://admin:SeCrEt@127.0.0.1:9/[99999999999999999999]",
       "Invalid range in device word 'http://admin:***@127.0.0.1:9/[99999999999999999999]': "
       "'99999999999999999999' is not a number"},
      {"http://SeCrEt@127.0.0.1:9/[5-1]",
       "Invalid range in device word 'http://***@127.0.0.1:9/[5-1]': '5-1' runs backwards"},
      {"http://admin:Se[5-1]Et@127.0.0.1:9/",
       "Invalid range in device word 'http://admin:***@127.0.0.1:9/': a range runs backwards"},
      {"http://admin:Se[1-]@127.0.0.1:9/",
       "Invalid range in device word 'http://admin:***@127.0.0.1:9/': a range is not a number"},
      // Control characters from the file don't reach the terminal.
      {"pdu\x1b]0;x\x07[3-1]",
       "Invalid range in device word 'pdu\\x1b]0;x\\x07[3-1]': '3-1' runs backwards"},
  };
  for (const auto& c : cases) {
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(expand_ranges(c.word)), kavlo::config::GroupError,
                           c.message);
  }
  EXPECT_EQ(expand_ranges("pdu[1-10000]").size(), 10'000u);
}

TEST(Groups, DeviceListsSplitAtBlanksAndCommasOutsideBrackets) {
  EXPECT_EQ(split_device_list(" a, b\tc,,d\n rack[1,3] http://[::1]:80/ "),
            (Words{"a", "b", "c", "d", "rack[1,3]", "http://[::1]:80/"}));
  EXPECT_EQ(split_device_list(" , "), Words{});
}

IniStore store(const char* text) {
  IniStore config;
  config.read_text(text, "devices.ini");
  return config;
}

TEST(Groups, MembersInTheGroupsOrder) {
  const IniStore config = store(
      "[DEFAULT]\nsite = lab\n"
      "[rack]\ndevices = pdu[1-2], %(site)s-extra http://192.0.2.7\n"
      "[row]\ndevices = rack pdu[2-3] inner\n"
      "[inner]\ndevices = rack, last\n"
      "[pdu1]\nurl = http://192.0.2.1\n");
  EXPECT_TRUE(kavlo::config::is_group(config, "rack"));
  EXPECT_FALSE(kavlo::config::is_group(config, "pdu1"));
  EXPECT_FALSE(kavlo::config::is_group(config, "DEFAULT"));
  EXPECT_FALSE(kavlo::config::is_group(config, "nowhere"));
  EXPECT_EQ(group_members(config, "rack"),
            (Words{"pdu1", "pdu2", "lab-extra", "http://192.0.2.7"}));
  // Nested groups expand in place; a word already listed is kept where it first appeared.
  EXPECT_EQ(group_members(config, "row"),
            (Words{"pdu1", "pdu2", "lab-extra", "http://192.0.2.7", "pdu3", "last"}));
  // Each word with the group that lists it where it first appears.
  using kavlo::config::GroupMember;
  EXPECT_EQ(kavlo::config::group_entries(config, "row"),
            (std::vector<GroupMember>{{"pdu1", "rack"},
                                      {"pdu2", "rack"},
                                      {"lab-extra", "rack"},
                                      {"http://192.0.2.7", "rack"},
                                      {"pdu3", "row"},
                                      {"last", "inner"}}));
}

TEST(Groups, CyclesEmptyGroupsAndTooManyMembersAreErrors) {
  const IniStore config = store(
      "[self]\ndevices = x self\n[outer]\ndevices = x a\n"
      "[a]\ndevices = b\n[b]\ndevices = c a\n[c]\ndevices = x\n"
      "[empty]\ndevices = , \n"
      "[holds-empty]\ndevices = x empty\n"
      "[big]\ndevices = p[1-6000] q[1-4001]\n"
      "[just]\ndevices = p[1-6000] q[1-4000] p[1-10]\n");
  const struct {
    const char* group;
    const char* message;
  } cases[] = {
      {"self", "Group 'self' names itself: 'self' -> 'self'"},
      {"a", "Group 'a' names itself: 'a' -> 'b' -> 'a'"},
      {"outer", "Group 'a' names itself: 'a' -> 'b' -> 'a'"},
      {"empty", "Group 'empty' lists no devices"},
      {"holds-empty", "Group 'empty' lists no devices"},
      {"big", "Group 'big' stands for more than 10000 devices"},
  };
  for (const auto& c : cases) {
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(group_members(config, c.group)),
                           kavlo::config::GroupError, c.message);
  }
  EXPECT_EQ(group_members(config, "just").size(), 10'000u);
}

TEST(Groups, NamesInGroupMessagesAreEscapedAndRedacted) {
  const IniStore config = store(
      "[r\x1b[2Jack]\ndevices = x r\x1b[2Jack\n"
      "[admin:SeCrEt@pdu.example]\ndevices =\n");
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(group_members(config, "r\x1b[2Jack")),
                         kavlo::config::GroupError,
                         "Group 'r\\x1b[2Jack' names itself: 'r\\x1b[2Jack' -> 'r\\x1b[2Jack'");
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(group_members(config, "admin:SeCrEt@pdu.example")),
                         kavlo::config::GroupError,
                         "Group 'admin:***@pdu.example' lists no devices");
}

// A chain of groups, each naming the next and one device: `depth` sections, g0 the outermost.
std::string chain(std::size_t depth, const std::string& last) {
  std::string text;
  for (std::size_t i = 0; i + 1 < depth; ++i) {
    text += "[g" + std::to_string(i) + "]\ndevices = g" + std::to_string(i + 1) + " m" +
            std::to_string(i % 100) + "\n";
  }
  return text + "[g" + std::to_string(depth - 1) + "]\ndevices = " + last + "\n";
}

// Deep nesting is walked without the call stack: as deep as a file can nest them, in the same
// order, each member once, and a cycle still named by its path.
TEST(Groups, DeeplyNestedGroupsKeepTheirOrder) {
  constexpr std::size_t depth = 40'000;
  const IniStore config = store(chain(depth, "last").c_str());
  // The innermost group's device first, then the devices of the groups around it, inside out.
  Words expected{"last"};
  for (std::size_t i = depth - 1; i-- > 0 && expected.size() < 101;) {
    expected.push_back(std::string("m").append(std::to_string(i % 100)));
  }
  EXPECT_EQ(group_members(config, "g0"), expected);

  const IniStore looped = store(chain(depth, "g0").c_str());
  try {
    static_cast<void>(group_members(looped, "g0"));
    ADD_FAILURE() << "no failure";
  } catch (const kavlo::config::GroupError& error) {
    const std::string message = error.what();
    EXPECT_TRUE(message.starts_with("Group 'g0' names itself: 'g0' -> 'g1' -> 'g2' -> "))
        << message.substr(0, 200);
    EXPECT_TRUE(message.ends_with(" -> 'g39998' -> 'g39999' -> 'g0'"))
        << message.substr(message.size() - 200);
  }
}

}  // namespace
