/*
 * Checks that the sequence a device gives for a list of output IDs is lazy and can be read only
 * once. Nothing is fetched until reading starts, and one fetch serves every requested ID, repeats
 * included. An unknown ID throws at its own position and ends the sequence. A failed fetch throws
 * once, and later reads give nothing. FakeDevice counts its fetches in `fetches` and can be made
 * unreachable, and `ids_of` reduces records to their IDs so they can be compared with JSON values.
 */
#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <ranges>
#include <stdexcept>
#include <utility>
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

// Whether a sequence can be asked of a device of type D given as `Ref` (an lvalue or rvalue).
template <class Ref>
concept can_filter = requires(Ref&& device) {
  // The expression is checked with the device in the value category `Ref` gives, so an rvalue
  // `Ref` tests the call on a temporary.
  std::forward<Ref>(device).get_outputs_filtered(std::vector<kavlo::OutputId>{1});
};

TEST(FilteredOutputs, CannotBeMadeFromATemporaryDevice) {
  // The sequence would refer to a device destroyed at the end of the statement.
  static_assert(!can_filter<kavlo::Kavlo&&>);
  static_assert(!can_filter<FakeDevice&&>);
  static_assert(can_filter<kavlo::Kavlo&>);
  static_assert(can_filter<FakeDevice&>);
  FakeDevice device(outputs_1_to(2));
  kavlo::Device& named = device;
  // Calling through a kavlo::Device reference shows that a named device reached through its base
  // can still make the sequence; only output 2 of outputs 1 and 2 comes back.
  EXPECT_EQ(ids_of(named.get_outputs_filtered({2}).collect()), (std::vector<ordered_json>{2}));
}

TEST(FilteredOutputs, NothingIsFetchedUntilReadingStarts) {
  FakeDevice device(outputs_1_to(4));
  auto sequence = device.get_outputs_filtered({3, 1});
  EXPECT_EQ(device.fetches, 0);
  EXPECT_EQ(ids_of(sequence.collect()), (std::vector<ordered_json>{3, 1}));
  // collect reads the sequence to its end, and the fetch it triggers is the only one, giving the
  // records in the order asked, 3 before 1.
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, RepeatedIdFromASingleFetch) {
  FakeDevice device(outputs_1_to(4));
  std::vector<OUTPUT> records;
  for (const OUTPUT& record : device.get_outputs_filtered({2, 2})) {
    records.push_back(record);
  }
  EXPECT_EQ(ids_of(records), (std::vector<ordered_json>{2, 2}));
  // Both copies of output 2 come from the one fetch, in the order the IDs were given.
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
  // Output 1 was handed out before 99 threw, and output 2, which comes after it, never was.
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
  // Reading stopped before the unknown ID was reached, so no UnknownOutputId was ever thrown
  // although 99 lies ahead.
  EXPECT_FALSE(it == sequence.end());
}

TEST(FilteredOutputs, ASecondReadThroughHandsOutNothingAndFetchesNothing) {
  FakeDevice device(outputs_1_to(4));
  auto sequence = device.get_outputs_filtered({1, 2});
  EXPECT_EQ(sequence.collect().size(), 2u);
  // The sequence is single pass: the first collect used it up, so a second collect and a range-for
  // both find it empty.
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
  // Even with no IDs to find, starting to read makes the one fetch.
  EXPECT_TRUE(sequence.collect().empty());
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, FetchFailureSurfacesAtTheFirstReadOnly) {
  FakeDevice device(outputs_1_to(4));
  device.unreachable = true;
  auto sequence = device.get_outputs_filtered({});
  KAVLO_EXPECT_THROW_MSG((void)sequence.collect(), std::runtime_error, "connection refused");
  // The failed fetch is not tried again: the sequence is now empty and the count stays at one.
  EXPECT_TRUE(sequence.collect().empty());
  EXPECT_EQ(device.fetches, 1);
}

TEST(FilteredOutputs, WorksWithStandardRangeAlgorithms) {
  FakeDevice device(outputs_1_to(1024));
  std::vector<kavlo::OutputId> ids;
  // All 1024 IDs in descending order, the reverse of the device's own order.
  for (kavlo::OutputId id = 1024; id >= 1; --id) {
    ids.push_back(id);
  }
  auto sequence = device.get_outputs_filtered(ids);
  static_assert(std::ranges::input_range<decltype(sequence)>);
  // ranges::distance walks the iterators to count, so this also reads every one of the 1024 IDs
  // from the single fetch.
  EXPECT_EQ(std::ranges::distance(sequence.begin(), sequence.end()), 1024);
}

}  // namespace
