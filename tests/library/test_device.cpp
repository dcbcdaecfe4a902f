#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/expect_throw.hpp"

namespace {

using kavlo::ACTION;
using kavlo::ActionMap;
using kavlo::OUTPUT;
using nlohmann::ordered_json;

OUTPUT output(ordered_json id, ACTION action = ACTION::ON) {
  return OUTPUT{.ID = std::move(id), .Name = "socket", .Action = action};
}

std::vector<OUTPUT> outputs_1_to(int count) {
  std::vector<OUTPUT> records;
  for (int id = 1; id <= count; ++id) {
    records.push_back(output(id));
  }
  return records;
}

// Supplies the hooks from fixed records and counts what reaches them.
class FakeDevice : public kavlo::Device {
 public:
  explicit FakeDevice(std::vector<OUTPUT> outputs, bool write_access = true)
      : outputs_(std::move(outputs)) {
    _write_access = write_access;
  }

  int fetches = 0;
  bool unreachable = false;
  std::vector<ActionMap> applied;

 protected:
  std::vector<OUTPUT> _get_outputs() override {
    ++fetches;
    if (unreachable) {
      throw std::runtime_error("connection refused");
    }
    return outputs_;
  }
  void _set_outputs(const ActionMap& actions) override { applied.push_back(actions); }

 private:
  std::vector<OUTPUT> outputs_;
};

std::vector<ordered_json> ids_of(const std::vector<OUTPUT>& records) {
  std::vector<ordered_json> ids;
  for (const OUTPUT& record : records) {
    ids.push_back(*record.ID);
  }
  return ids;
}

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

TEST(Device, IdsCompareByValue) {
  FakeDevice device(
      {output("1"), output(1.0, ACTION::OFF), output(1, ACTION::TOGGLE), output(nullptr)});
  // A text never equals a number; 1.0 does, and the first match wins.
  EXPECT_EQ(device.get_output(1).Action, ACTION::OFF);
  FakeDevice texts_only({output("2"), OUTPUT{.Action = ACTION::ON}});
  KAVLO_EXPECT_THROW_MSG((void)texts_only.get_output(2), kavlo::UnknownOutputId,
                         "Invalid output ID");
}

TEST(FilteredOutputs, NothingIsFetchedUntilReadingStarts) {
  FakeDevice device(outputs_1_to(4));
  auto sequence = device.get_outputs_filtered({3, 1});
  EXPECT_EQ(device.fetches, 0);
  EXPECT_EQ(ids_of(sequence.collect()), (std::vector<ordered_json>{3, 1}));
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, RepeatedIdFromASingleFetch) {
  FakeDevice device(outputs_1_to(4));
  std::vector<OUTPUT> records;
  for (const OUTPUT& record : device.get_outputs_filtered({2, 2})) {
    records.push_back(record);
  }
  EXPECT_EQ(ids_of(records), (std::vector<ordered_json>{2, 2}));
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, UnknownIdFailsAtItsPositionAndEndsTheSequence) {
  FakeDevice device(outputs_1_to(4));
  auto sequence = device.get_outputs_filtered({1, 99, 2});
  std::vector<OUTPUT> handed_out;
  KAVLO_EXPECT_THROW_MSG(
      for (const OUTPUT& record
           : sequence) { handed_out.push_back(record); },
      kavlo::UnknownOutputId, "Invalid output ID");
  EXPECT_EQ(ids_of(handed_out), (std::vector<ordered_json>{1}));
  // After the failure nothing more is handed out and nothing is fetched.
  EXPECT_TRUE(sequence.collect().empty());
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, StoppingEarlyNeverMeetsTheUnknownId) {
  FakeDevice device(outputs_1_to(4));
  auto sequence = device.get_outputs_filtered({1, 99});
  auto it = sequence.begin();
  ASSERT_FALSE(it == sequence.end());
  EXPECT_EQ(*it->ID, 1);
  ++it;  // moving on does not look at the next ID yet
  EXPECT_FALSE(it == sequence.end());
}

TEST(FilteredOutputs, ASecondReadThroughHandsOutNothingAndFetchesNothing) {
  FakeDevice device(outputs_1_to(4));
  auto sequence = device.get_outputs_filtered({1, 2});
  EXPECT_EQ(sequence.collect().size(), 2u);
  EXPECT_TRUE(sequence.collect().empty());
  int seen = 0;
  for ([[maybe_unused]] const OUTPUT& record : sequence) {
    ++seen;
  }
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, EmptyIdsStillFetchWhenReadingStarts) {
  FakeDevice device(outputs_1_to(4));
  auto sequence = device.get_outputs_filtered({});
  EXPECT_EQ(device.fetches, 0);
  EXPECT_TRUE(sequence.collect().empty());
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, FetchFailureSurfacesAtTheFirstReadOnly) {
  FakeDevice device(outputs_1_to(4));
  device.unreachable = true;
  auto sequence = device.get_outputs_filtered({});
  KAVLO_EXPECT_THROW_MSG((void)sequence.collect(), std::runtime_error, "connection refused");
  EXPECT_TRUE(sequence.collect().empty());
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, WorksWithStandardRangeAlgorithms) {
  FakeDevice device(outputs_1_to(1024));
  std::vector<kavlo::OutputId> ids;
  for (kavlo::OutputId id = 1024; id >= 1; --id) {
    ids.push_back(id);
  }
  auto sequence = device.get_outputs_filtered(ids);
  static_assert(std::ranges::input_range<decltype(sequence)>);
  EXPECT_EQ(std::ranges::distance(sequence.begin(), sequence.end()), 1024);
}

TEST(Device, WriteGuardRefusesBeforeTheHook) {
  FakeDevice device(outputs_1_to(4), /*write_access=*/false);
  KAVLO_EXPECT_THROW_MSG(device.set_output(1, kavlo::Device::ON), kavlo::AuthError,
                         "cannot write, without write access");
  KAVLO_EXPECT_THROW_MSG(device.set_outputs({}), kavlo::AuthError,
                         "cannot write, without write access");
  EXPECT_TRUE(device.applied.empty());
  EXPECT_EQ(device.fetches, 0);
}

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
