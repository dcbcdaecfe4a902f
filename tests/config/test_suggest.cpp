#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/suggest.hpp"

namespace {

using kavlo::config::closest_names;
using kavlo::config::did_you_mean;
using kavlo::config::edit_distance;
using Names = std::vector<std::string>;

TEST(Suggest, EditDistanceCountsEditsAndSwaps) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},          {"rack1", "rack1", 0}, {"rakc1", "rack1", 1},  // one swap
      {"rack", "rack1", 1}, {"rack1", "rack", 1},  {"rock1", "rack1", 1},
      {"", "abc", 3},       {"ca", "abc", 3},      {"pdu01", "pud10", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance);
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance);
  }
}

TEST(Suggest, OnlyCloseNamesAreSuggested) {
  const Names names = {"rack1", "rack2", "lab", "storage", "web07"};
  const struct {
    const char* typed;
    Names expected;
  } cases[] = {
      {"rakc1", {"rack1"}},
      {"rack3", {"rack1", "rack2"}},  // ties are all offered, in the names' order
      {"lba", {"lab"}},
      {"strage", {"storage"}},
      {"la", {}},  // one edit is half of a two-letter word: too far
      {"zzz", {}},
      {"web0007", {"web07"}},
      {"compute", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(closest_names(c.typed, names), c.expected);
  }
}

TEST(Suggest, TheSuggestionNamesEachNameQuoted) {
  EXPECT_EQ(did_you_mean({}), "");
  EXPECT_EQ(did_you_mean({"rack1"}), " (did you mean 'rack1'?)");
  EXPECT_EQ(did_you_mean({"a", "b"}), " (did you mean 'a' or 'b'?)");
  EXPECT_EQ(did_you_mean({"a", "b", "c\x1b"}), " (did you mean 'a', 'b' or 'c\\x1b'?)");
}

}  // namespace
