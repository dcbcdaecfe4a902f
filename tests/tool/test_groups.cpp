/*
 * Tests the tool's device-word helpers. expand_ranges turns bracketed numeric ranges into lists of
 * words. split_device_list breaks a list of devices into words. is_group and group_members resolve
 * INI sections that carry a devices key into ordered member lists without duplicates. Most tests
 * run a table of cases in a loop and compare the results, or the exact exception messages, with
 * what is expected.
 */
#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <string>
#include <vector>

#include "groups.hpp"
#include "ini.hpp"
#include "support/expect_throw.hpp"

namespace {

using kavlo::cli::expand_ranges;
using kavlo::cli::group_members;
using kavlo::cli::IniStore;
using kavlo::cli::split_device_list;
using Words = std::vector<std::string>;

// A bracket expands only when it holds numbers, commas and dashes, so IPv6 literals, a bracketed
// letter and an empty or unclosed bracket stay as text. Leading zeros set the width: 08-11 gives
// pdu08 through pdu11. Two ranges multiply, the earlier one varying slowest.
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

// The device limit applies to the product of all ranges in a word: a[1-100]b[1-101] stands for
// 10100 words, even though each range alone is small.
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
  };
  for (const auto& c : cases) {
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(expand_ranges(c.word)), kavlo::KavloException,
                           c.message);
  }
  // Exactly 10000 words is accepted, so the limit is inclusive.
  EXPECT_EQ(expand_ranges("pdu[1-10000]").size(), 10'000u);
}

// Tabs and newlines count as blanks. A comma inside brackets, as in rack[1,3], does not split the
// word.
TEST(Groups, DeviceListsSplitAtBlanksAndCommasOutsideBrackets) {
  EXPECT_EQ(split_device_list(" a, b\tc,,d\n rack[1,3] http://[::1]:80/ "),
            (Words{"a", "b", "c", "d", "rack[1,3]", "http://[::1]:80/"}));
  // A list made only of separators yields no words.
  EXPECT_EQ(split_device_list(" , "), Words{});
}

// Builds an IniStore from inline text so that each test declares its sections where it uses them.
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
  // Only a named section with a devices key counts as a group: pdu1 has just a url, and DEFAULT
  // never counts.
  EXPECT_TRUE(kavlo::cli::is_group(config, "rack"));
  EXPECT_FALSE(kavlo::cli::is_group(config, "pdu1"));
  EXPECT_FALSE(kavlo::cli::is_group(config, "DEFAULT"));
  EXPECT_FALSE(kavlo::cli::is_group(config, "nowhere"));
  // %(site)s is filled in from DEFAULT, giving lab-extra.
  EXPECT_EQ(group_members(config, "rack"),
            (Words{"pdu1", "pdu2", "lab-extra", "http://192.0.2.7"}));
  // Nested groups expand in place; a word already listed is kept where it first appeared.
  EXPECT_EQ(group_members(config, "row"),
            (Words{"pdu1", "pdu2", "lab-extra", "http://192.0.2.7", "pdu3", "last"}));
}

// Cycle errors name the first group found on the loop, so outer reports a -> b -> a.
TEST(Groups, CyclesEmptyGroupsAndTooManyMembersAreErrors) {
  const IniStore config = store(
      "[self]\ndevices = x self\n[outer]\ndevices = x a\n"
      "[a]\ndevices = b\n[b]\ndevices = c a\n[c]\ndevices = x\n"
      "[empty]\ndevices = , \n"
      "[holds-empty]\ndevices = x empty\n"
      "[big]\ndevices = p[1-6000] q[1-4001]\n"
      "[just]\ndevices = p[1-6000] q[1-4000] p[1-10]\n");
  // An empty group also fails when it is reached through another group, as holds-empty shows.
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
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(group_members(config, c.group)), kavlo::KavloException,
                           c.message);
  }
  // The limit counts members after duplicates are dropped. big holds 6000 + 4001 = 10001 and
  // fails, while just's extra p[1-10] repeats earlier words and leaves exactly 10000.
  EXPECT_EQ(group_members(config, "just").size(), 10'000u);
}

}  // namespace
