#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "output_index.hpp"

namespace {

using kavlo::OUTPUT;
using kavlo::OutputId;
using kavlo::detail::OutputIndex;
using kavlo::detail::select_outputs;
using nlohmann::ordered_json;

constexpr OutputId lowest = std::numeric_limits<OutputId>::min();
constexpr OutputId highest = std::numeric_limits<OutputId>::max();

// Records with these IDs, each named by its position.
std::vector<OUTPUT> records(const std::vector<kavlo::JsonField>& ids) {
  std::vector<OUTPUT> outputs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    outputs.push_back(OUTPUT{.ID = ids[i], .Name = ordered_json("at " + std::to_string(i))});
  }
  return outputs;
}

// The position a search from the start finds: the first record whose ID stands for `id`.
std::optional<std::size_t> first_with(const std::vector<OUTPUT>& outputs, OutputId id) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (kavlo::detail::numeric_id(outputs[i].ID) == id) {
      return i;
    }
  }
  return std::nullopt;
}

// Every ID a device may send finds what a search from the start finds, whether the IDs lie close
// together or far apart: repeated IDs, IDs as 2.0, texts and absent IDs, the ends of the range.
TEST(OutputIndex, FindsTheFirstRecordOfEachIdAsASearchDoes) {
  const std::vector<std::vector<kavlo::JsonField>> lists = {
      {},
      {ordered_json(1), ordered_json(2), ordered_json(3)},
      {ordered_json(3), ordered_json(1), ordered_json(3), ordered_json(2.0), std::nullopt,
       ordered_json("4"), ordered_json(2)},
      {ordered_json(-2), ordered_json(0), ordered_json(7), ordered_json(-2)},
      {ordered_json(1), ordered_json(1000000), ordered_json(5), ordered_json(1000000)},
      {ordered_json(lowest), ordered_json(highest), ordered_json(0), ordered_json(highest)},
      {ordered_json(std::uint64_t{18446744073709551615U}), ordered_json(2.5), ordered_json(9)},
  };
  const std::vector<OutputId> probes = {lowest, lowest + 1, -2,      -1,      0,           1,
                                        2,      3,          4,       5,       7,           8,
                                        9,      999999,     1000000, 1000001, highest - 1, highest};
  for (const auto& ids : lists) {
    const std::vector<OUTPUT> outputs = records(ids);
    const OutputIndex index(outputs);
    for (const OutputId id : probes) {
      SCOPED_TRACE("ID " + std::to_string(id) + " among " + std::to_string(ids.size()));
      EXPECT_EQ(index.find(id), first_with(outputs, id));
    }
  }
}

// Moving the records out gives what copying them gives, an ID asked for twice included; an
// unknown ID fails either way.
TEST(SelectOutputs, MovedOrCopiedTheSameRecordsInTheOrderAsked) {
  const std::vector<OUTPUT> outputs =
      records({ordered_json(1), ordered_json(2), ordered_json(3), ordered_json(2)});
  const std::vector<OutputId> ids = {3, 2, 1, 2, 3};
  const std::vector<OUTPUT> copied = select_outputs(outputs, ids);
  std::vector<OUTPUT> given = outputs;
  const std::vector<OUTPUT> moved = select_outputs(std::move(given), ids);
  ASSERT_EQ(copied.size(), ids.size());
  ASSERT_EQ(moved.size(), ids.size());
  const char* names[] = {"at 2", "at 1", "at 0", "at 1", "at 2"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(copied[i].Name, ordered_json(names[i]));
    EXPECT_EQ(moved[i].Name, ordered_json(names[i]));
    EXPECT_EQ(moved[i].ID, copied[i].ID);
  }
  std::vector<OUTPUT> again = outputs;
  EXPECT_THROW((void)select_outputs(std::move(again), {1, 4}), kavlo::UnknownOutputId);
  EXPECT_THROW((void)select_outputs(outputs, {4}), kavlo::UnknownOutputId);
}

}  // namespace
