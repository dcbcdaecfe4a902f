// In-process costs that grow with a device's number of outputs: decoding its status document
// (whole, and for the identity alone), picking outputs by ID, printing them as the tool's table
// and as its JSON, encoding a control document. Each reports its cost per output
// ("per_output"), which should stay flat from 8 to 1,024 outputs.

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include <kavlo_internal/protocol.hpp>

#include "tool/commands.hpp"
#include "tool/json_output.hpp"

namespace {

// A status document as devices send it, with `outputs` outputs and every member filled.
std::string status_document(int outputs) {
  std::string text =
      R"({"Agent":{"Model":"KPS-8","Version":"1.2.0","JSONVer":"1.0","DeviceName":"Rack 4",)"
      R"("VendorID":"Kavlo","SerialNumber":"KV-0042","Uptime":86400,)"
      R"("NumOutputs":)" +
      std::to_string(outputs) +
      R"(},"GlobalMeasure":{"Voltage":230.4,"Frequency":50.02,"Load":60.0},"Outputs":[)";
  for (int id = 1; id <= outputs; ++id) {
    if (id > 1) {
      text += ',';
    }
    text += R"({"ID":)" + std::to_string(id) + R"(,"Name":"Output )" + std::to_string(id) +
            R"(","State":1,"Action":5,"Delay":1,"Current":0.266,"PowerFactor":0.98,)"
            R"("Load":60.0,"Energy":15000.008})";
  }
  return text + "]}";
}

void per_output(benchmark::State& state, int outputs) {
  state.counters["per_output"] = benchmark::Counter(
      outputs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A reply checked and its outputs decoded: what every read of the outputs does after HTTP.
void DecodeStatus(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  const std::string body = status_document(outputs);
  for (auto _ : state) {
    std::vector<kavlo::OUTPUT> records =
        kavlo::detail::decode_outputs(kavlo::detail::parse_response(200, body));
    benchmark::DoNotOptimize(records.data());
  }
  per_output(state, outputs);
}
BENCHMARK(DecodeStatus)->Arg(8)->Arg(64)->Arg(1024);

// The identity read: the whole reply checked, only "Agent" built.
void DecodeIdentity(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  const std::string body = status_document(outputs);
  for (auto _ : state) {
    nlohmann::ordered_json document =
        kavlo::detail::parse_response(200, body, kavlo::detail::ReplyContent::identity);
    benchmark::DoNotOptimize(document.size());
  }
  per_output(state, outputs);
}
BENCHMARK(DecodeIdentity)->Arg(8)->Arg(64)->Arg(1024);

std::vector<kavlo::OUTPUT> decoded(int outputs) {
  return kavlo::detail::decode_outputs(
      kavlo::detail::parse_response(200, status_document(outputs)));
}

// `kavlo get`'s table of the decoded records.
void PrintTable(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  const std::vector<kavlo::OUTPUT> records = decoded(outputs);
  for (auto _ : state) {
    std::ostringstream out;
    kavlo::cli::print_table(out, kavlo::cli::GetRequest{}, kavlo::cli::DeviceText::visible_controls,
                            records);
    benchmark::DoNotOptimize(out.tellp());
  }
  per_output(state, outputs);
}
BENCHMARK(PrintTable)->Arg(8)->Arg(64)->Arg(1024);

// `kavlo --json get`'s line of the decoded records.
void PrintJson(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  const std::vector<kavlo::OUTPUT> records = decoded(outputs);
  for (auto _ : state) {
    std::string line = kavlo::cli::json_line(kavlo::cli::output_array(records, false));
    benchmark::DoNotOptimize(line.data());
  }
  per_output(state, outputs);
}
BENCHMARK(PrintJson)->Arg(8)->Arg(64)->Arg(1024);

// A device whose fetch decodes a canned status document: get_outputs_filtered without the
// network.
class CannedDevice : public kavlo::Device {
 public:
  explicit CannedDevice(std::string body) : body_(std::move(body)) {}

 protected:
  std::vector<kavlo::OUTPUT> _get_outputs() override {
    return kavlo::detail::decode_outputs(kavlo::detail::parse_response(200, body_));
  }
  void _set_outputs(const kavlo::ActionMap&) override {}

 private:
  std::string body_;
};

// Every output requested, last first, so that a search from the start of the list would take
// quadratic time.
void GetOutputsFiltered(benchmark::State& state) {
  const int outputs = static_cast<int>(state.range(0));
  CannedDevice device(status_document(outputs));
  std::vector<kavlo::OutputId> ids;
  for (int id = outputs; id >= 1; --id) {
    ids.push_back(id);
  }
  for (auto _ : state) {
    std::vector<kavlo::OUTPUT> records = device.get_outputs_filtered(ids).collect();
    benchmark::DoNotOptimize(records.data());
  }
  per_output(state, outputs);
}
BENCHMARK(GetOutputsFiltered)->Arg(8)->Arg(64)->Arg(1024);

void EncodeControl(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  kavlo::ActionMap actions;
  for (int id = 1; id <= entries; ++id) {
    actions.set(id, static_cast<kavlo::ACTION>(id % 7));
  }
  for (auto _ : state) {
    std::string body = kavlo::detail::encode_control(actions);
    benchmark::DoNotOptimize(body.data());
  }
  per_output(state, entries);
}
BENCHMARK(EncodeControl)->Arg(8)->Arg(64)->Arg(1024);

}  // namespace
