/*
 * Tests the Device behaviour through FakeDevice, whose `fetches` count and `applied` list show
 * what reached the device. They cover identity defaults and the text form, fresh reads on every
 * call, id lookup by value, the write-access guard, and actions passed to the hook unchanged and
 * in order.
 */
#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/expect_throw.hpp"
#include "support/fake_device.hpp"

namespace {

using kavlo::ACTION;
using kavlo::ActionMap;
using kavlo::OUTPUT;
using kavlo::test::FakeDevice;
using kavlo::test::ids_of;
using kavlo::test::output;
using kavlo::test::outputs_1_to;
using nlohmann::ordered_json;

// A new device has an empty name, serial "Unknown" and zero outputs. The text form is "<Kavlo NAME
// [SERIAL]>", hence two spaces when the name is empty.
TEST(Device, InitialIdentityAndTextForm) {
  FakeDevice device({});
  EXPECT_EQ(device.DeviceName, "");
  EXPECT_EQ(device.SerialNumber, "Unknown");
  EXPECT_EQ(device.NumOutputs, 0);
  EXPECT_EQ(device.to_string(), "<Kavlo  [Unknown]>");
  device.DeviceName = "Rack 4";
  device.SerialNumber = "KV-0042";
  std::ostringstream text;
  text << device;
  EXPECT_EQ(text.str(), "<Kavlo Rack 4 [KV-0042]>");
}

// Three reads make three fetches: nothing is cached between calls, get_output included.
TEST(Device, EveryReadFetchesAfresh) {
  FakeDevice device(outputs_1_to(4));
  EXPECT_EQ(device.get_outputs().size(), 4u);
  EXPECT_EQ(device.get_outputs().size(), 4u);
  EXPECT_EQ(*device.get_output(3).ID, 3);
  EXPECT_EQ(device.fetches, 3);
}

TEST(Device, GetOutputFailsForAnIdTheDeviceLacks) {
  FakeDevice device(outputs_1_to(4));
  KAVLO_EXPECT_THROW_MSG((void)device.get_output(99), kavlo::UnknownOutputId, "Invalid output ID");
  FakeDevice empty({});
  EXPECT_TRUE(empty.get_outputs().empty());
  KAVLO_EXPECT_THROW_MSG((void)empty.get_output(1), kavlo::UnknownOutputId, "Invalid output ID");
}

// IDs compare as JSON values. The text "1" is skipped and 1.0 equals 1, so output(1.0, OFF) is
// found before output(1, TOGGLE).
TEST(Device, IdsCompareByValue) {
  FakeDevice device(
      {output("1"), output(1.0, ACTION::OFF), output(1, ACTION::TOGGLE), output(nullptr)});
  // A text never equals a number; 1.0 does, and the first match wins.
  EXPECT_EQ(device.get_output(1).Action, ACTION::OFF);
  // Neither a text ID nor a missing ID can match 2, so the lookup fails.
  FakeDevice texts_only({output("2"), OUTPUT{.Action = ACTION::ON}});
  KAVLO_EXPECT_THROW_MSG((void)texts_only.get_output(2), kavlo::UnknownOutputId,
                         "Invalid output ID");
}

// Without write access, both set calls throw AuthError before any fetch or hook call.
TEST(Device, WriteGuardRefusesBeforeTheHook) {
  FakeDevice device(outputs_1_to(4), /*write_access=*/false);
  KAVLO_EXPECT_THROW_MSG(device.set_output(1, kavlo::Device::ON), kavlo::AuthError,
                         "cannot write, without write access");
  KAVLO_EXPECT_THROW_MSG(device.set_outputs({}), kavlo::AuthError,
                         "cannot write, without write access");
  EXPECT_TRUE(device.applied.empty());
  EXPECT_EQ(device.fetches, 0);
}

// Actions pass straight to the hook. Id 9 isn't on the device, an empty map still reaches the
// hook, and no status is fetched to check any of them.
TEST(Device, ActionsReachTheHookUncheckedAndInOrder) {
  FakeDevice device(outputs_1_to(4));
  device.set_output(9, ACTION::ON);
  device.set_outputs(ActionMap{{4, ACTION::OFF}, {2, ACTION::TOGGLE}});
  device.set_outputs({});
  ASSERT_EQ(device.applied.size(), 3u);
  EXPECT_EQ(device.applied[0], (ActionMap{{9, ACTION::ON}}));
  std::vector<kavlo::OutputId> order;
  for (const auto& [id, action] : device.applied[1]) {
    order.push_back(id);
  }
  EXPECT_EQ(order, (std::vector<kavlo::OutputId>{4, 2}));
  EXPECT_TRUE(device.applied[2].empty());
  EXPECT_EQ(device.fetches, 0);
}

}  // namespace
