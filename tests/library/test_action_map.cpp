#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <optional>

namespace {

using kavlo::ACTION;
using kavlo::ActionMap;

TEST(ActionMap, KeepsInsertionOrderAndReplacesInPlace) {
  ActionMap actions;
  actions.set(3, ACTION::ON);
  actions.set(1, ACTION::OFF);
  actions.set(3, ACTION::TOGGLE);
  EXPECT_EQ(actions, (ActionMap{{3, ACTION::TOGGLE}, {1, ACTION::OFF}}));
  EXPECT_TRUE(actions.contains(1));
  EXPECT_FALSE(actions.contains(2));
  EXPECT_EQ(actions.find(3), ACTION::TOGGLE);
  EXPECT_EQ(actions.find(2), std::nullopt);
}

}  // namespace
