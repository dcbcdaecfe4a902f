#pragma once

// A device whose hooks serve fixed records and count what reaches them, for the tests of the
// device template and of the sequences it hands out.

#include <stdexcept>
#include <utility>
#include <vector>

#include <kavlo/kavlo.hpp>

namespace kavlo::test {

inline OUTPUT output(nlohmann::ordered_json id, ACTION action = ACTION::ON) {
  return OUTPUT{.ID = std::move(id), .Name = "socket", .Action = action};
}

inline std::vector<OUTPUT> outputs_1_to(int count) {
  std::vector<OUTPUT> records;
  for (int id = 1; id <= count; ++id) {
    records.push_back(output(id));
  }
  return records;
}

// Supplies the hooks from fixed records and counts what reaches them.
class FakeDevice : public Device {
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

inline std::vector<nlohmann::ordered_json> ids_of(const std::vector<OUTPUT>& records) {
  std::vector<nlohmann::ordered_json> ids;
  for (const OUTPUT& record : records) {
    ids.push_back(*record.ID);
  }
  return ids;
}

}  // namespace kavlo::test
