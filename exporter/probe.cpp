/*
 * Turns a probe plan into device readings, and readings into Prometheus text. read_devices makes
 * one DeviceReading per planned member, and sends the members with resolved settings to a Fleet
 * for one status exchange each. It hands the readings to a callback in plan order. ProbeText takes
 * readings one at a time: add_device appends each figure to the text of its family. finish then
 * writes the families in a fixed order, each under its head, ending with load_info and the probe's
 * duration. load_labels computes the deduplicated load series. missing_outputs and failure_message
 * serve logging.
 */
#include "exporter/probe.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <utility>

#include "config/device_url.hpp"
#include "exporter/metrics_text.hpp"

namespace kavlo::exporter {

namespace {

using nlohmann::ordered_json;

// A figure as a sample value: numbers and booleans count, anything else is not a figure.
std::optional<double> figure(const ordered_json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // A JSON boolean gives 1 for true and 0 for false. A string such as "230" is not a figure and
  // yields no sample.
  if (value->is_boolean()) {
    return value->get<bool>() ? 1.0 : 0.0;
  }
  if (value->is_number()) {
    return value->get<double>();
  }
  return std::nullopt;
}

// An empty field counts as absent, like a missing member.
std::optional<double> figure(const JsonField& field) {
  return field ? figure(&*field) : std::nullopt;
}

const ordered_json* member(const ordered_json& object, const char* key) {
  // A non-object, such as a null or array "Agent", gives nullptr, so lookups can be chained
  // without checking types first.
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A JSON value as a label: a text as it is, anything else as JSON, nothing as empty.
std::string label_text(const ordered_json* value) {
  if (value == nullptr || value->is_null()) {
    return {};
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  // Compact dump, with bad UTF-8 replaced instead of thrown: the number 3 becomes "3", and an
  // object becomes its one-line JSON.
  return value->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string label_text(const JsonField& field) {
  return field ? label_text(&*field) : std::string();
}

// A family of a probe: its name, help and type, and the text of its samples so far; a sample is
// written as it comes and not kept.
struct FamilyText {
  explicit FamilyText(Family head) : family(std::move(head)) {}

  Family family;
  // Only the sample lines; the family's head is written in finish, and only when there is at least
  // one line.
  std::string lines;

  void add(const Labels& labels, double value) { append_sample(lines, family.name, labels, value); }
};

// The families of a probe, in the order they are written.
struct ProbeFamilies {
  // Samples are kept per family so that each family's head and samples come out together,
  // whichever device they came from.
  FamilyText up{{"kavlo_up",
                 "Whether the device answered the probe with a usable status (1) or not (0).",
                 "gauge",
                 {}}};
  FamilyText info{{"kavlo_device_info",
                   "The device's model, firmware version, serial number and name.",
                   "gauge",
                   {}}};
  FamilyText uptime{{"kavlo_device_uptime_seconds",
                     "How long the device has run since it started.",
                     "gauge",
                     {}}};
  FamilyText voltage{
      {"kavlo_mains_voltage_volts", "The mains voltage at the device.", "gauge", {}}};
  FamilyText frequency{
      {"kavlo_mains_frequency_hertz", "The mains frequency at the device.", "gauge", {}}};
  FamilyText current{
      {"kavlo_device_current_amperes", "The current that the whole device draws.", "gauge", {}}};
  FamilyText power_factor{
      {"kavlo_device_power_factor", "The power factor of the whole device.", "gauge", {}}};
  FamilyText load{{"kavlo_device_load_watts", "The load of the whole device.", "gauge", {}}};
  FamilyText energy{{"kavlo_device_energy_joules_total",
                     "The energy that the whole device has delivered.",
                     "counter",
                     {}}};
  FamilyText output_state{{"kavlo_output_state", "The output's state: 1 on, 0 off.", "gauge", {}}};
  FamilyText output_current{
      {"kavlo_output_current_amperes", "The current through the output.", "gauge", {}}};
  FamilyText output_power_factor{
      {"kavlo_output_power_factor", "The power factor of the output's load.", "gauge", {}}};
  FamilyText output_load{{"kavlo_output_load_watts", "The load on the output.", "gauge", {}}};
  FamilyText output_energy{{"kavlo_output_energy_joules_total",
                            "The energy that the output has delivered.",
                            "counter",
                            {}}};
  FamilyText load_info{{"kavlo_load_info",
                        "An output that a load of the configuration names: the load, the device "
                        "and the output's ID.",
                        "gauge",
                        {}}};
  FamilyText duration{{"kavlo_probe_duration_seconds", "How long the probe took.", "gauge", {}}};

  // Must list every FamilyText member, in output order. The array size is 16, which is the member
  // count.
  [[nodiscard]] std::array<FamilyText*, 16> in_order() {
    return {&up,          &info,          &uptime,         &voltage,
            &frequency,   &current,       &power_factor,   &load,
            &energy,      &output_state,  &output_current, &output_power_factor,
            &output_load, &output_energy, &load_info,      &duration};
  }
};

// Whether the output's ID is the number `id` (1.0 is 1; a text is no number).
bool has_id(const OUTPUT& output, std::size_t id) {
  // The JSON number is compared with `id`, so an ID of 1.0 matches 1, while the text "1" never
  // matches.
  return output.ID && output.ID->is_number() && *output.ID == id;
}

// The first record with the ID `id`, if any.
const OUTPUT* find_output(const std::vector<OUTPUT>& outputs, std::size_t id) {
  // The first match wins; a later record with the same ID is never exported.
  for (const OUTPUT& output : outputs) {
    if (has_id(output, id)) {
      return &output;
    }
  }
  return nullptr;
}

// The records that the probe exports: every one, or one per selected ID that the device has, in
// the selection's order.
std::vector<const OUTPUT*> exported_outputs(const std::vector<OUTPUT>& outputs,
                                            const config::OutputSelection& selection) {
  std::vector<const OUTPUT*> result;
  // Selecting all takes every record, including any that has no ID.
  if (selection.all) {
    for (const OUTPUT& output : outputs) {
      result.push_back(&output);
    }
    return result;
  }
  // A selected ID that the device lacks gives no record here; missing_outputs reports it instead.
  for (const config::SelectedOutput& selected : selection.ids) {
    if (const OUTPUT* output = find_output(outputs, selected.id)) {
      result.push_back(output);
    }
  }
  return result;
}

// Whether the member exports its output `id`.
bool exports(const config::OutputSelection& selection, std::size_t id) {
  // load_labels uses this so that a load only names outputs that the member exports.
  return selection.all ||
         std::any_of(selection.ids.begin(), selection.ids.end(),
                     [id](const config::SelectedOutput& selected) { return selected.id == id; });
}

// Devices count energy in watt hours; Prometheus's base unit is the joule.
constexpr double joules_per_watt_hour = 3600.0;

void add_figure(FamilyText& family, const Labels& labels, std::optional<double> value,
                double scale = 1.0) {
  // An absent figure gives no sample, not a zero.
  if (value) {
    family.add(labels, *value * scale);
  }
}

void add_device(ProbeFamilies& families, const std::string& label, const DeviceStatus& status,
                const config::OutputSelection& selection) {
  const Labels device{{"device", label}};
  // Without "Agent", model and version are empty labels and uptime is left out.
  const ordered_json* agent = member(status.info, "Agent");
  // A device that answered always gets an info sample with value 1, even when its labels are
  // empty.
  families.info.add({{"device", label},
                     {"model", label_text(agent ? member(*agent, "Model") : nullptr)},
                     {"version", label_text(agent ? member(*agent, "Version") : nullptr)},
                     {"serial_number", status.identity.SerialNumber},
                     {"name", status.identity.DeviceName}},
                    1);
  add_figure(families.uptime, device, figure(agent ? member(*agent, "Uptime") : nullptr));
  // The mains and total figures are written only when "GlobalMeasure" is an object.
  if (const ordered_json* measure = member(status.info, "GlobalMeasure")) {
    add_figure(families.voltage, device, figure(member(*measure, "Voltage")));
    add_figure(families.frequency, device, figure(member(*measure, "Frequency")));
    add_figure(families.current, device, figure(member(*measure, "Current")));
    add_figure(families.power_factor, device, figure(member(*measure, "PowerFactor")));
    add_figure(families.load, device, figure(member(*measure, "Load")));
    // Converted from watt hours: 2.5 Wh becomes 9000 J.
    add_figure(families.energy, device, figure(member(*measure, "Energy")), joules_per_watt_hour);
  }
  for (const OUTPUT* output : exported_outputs(status.outputs, selection)) {
    const Labels labels{
        {"device", label}, {"output", label_text(output->ID)}, {"name", label_text(output->Name)}};
    add_figure(families.output_state, labels, figure(output->State));
    add_figure(families.output_current, labels, figure(output->Current));
    add_figure(families.output_power_factor, labels, figure(output->PowerFactor));
    add_figure(families.output_load, labels, figure(output->Load));
    add_figure(families.output_energy, labels, figure(output->Energy), joules_per_watt_hour);
  }
}

}  // namespace

std::vector<DeviceReading> read_devices(ProbePlan plan,
                                        std::chrono::steady_clock::time_point deadline,
                                        TlsCache* tls) {
  std::vector<DeviceReading> readings;
  read_devices(std::move(plan), deadline, tls,
               [&readings](DeviceReading&& reading) { readings.push_back(std::move(reading)); });
  return readings;
}

void read_devices(ProbePlan plan, std::chrono::steady_clock::time_point deadline, TlsCache* tls,
                  const std::function<void(DeviceReading&&)>& take) {
  // There is one reading per plan member, in plan order, including members whose settings did not
  // resolve. Those keep their planned failure and never get a status.
  std::vector<DeviceReading> readings;  // without their statuses, which come one at a time
  std::vector<FleetMember> members;
  std::vector<std::size_t> reading_of;  // the reading of each fleet member
  for (config::PlannedMember& device : plan.members) {
    readings.push_back({.label = std::move(device.shown_word),
                        .status = {},
                        .failure = device.failure,
                        .outputs = std::move(device.outputs)});
    // A member without settings joins no fleet.
    if (!device.settings) {
      continue;
    }
    const config::DeviceSettings& settings = *device.settings;
    members.push_back({.url = settings.url,
                       .options = {.auth_rw = settings.credentials,
                                   .verify = settings.verify,
                                   .skip_init = true,
                                   .timeout = settings.timeout}});
    // Maps fleet index to reading index, since members without settings leave gaps: for members A,
    // B (no settings) and C, fleet indices 0 and 1 map to readings 0 and 2.
    reading_of.push_back(readings.size() - 1);
  }
  Fleet fleet(std::move(members),
              {.parallel = plan.parallel, .deadline = deadline, .tls_cache = tls});
  std::size_t next = 0;  // the first reading not handed over yet
  // Moves out each reading from `next` through `last`, in order. A reading of a member without
  // settings goes out with the next reading handed over after it, or at the end.
  const auto hand_over_through = [&](std::size_t last) {
    for (; next <= last && next < readings.size(); ++next) {
      take(std::move(readings[next]));
      // Resets the moved-from slot to an empty reading, so its contents are released at once.
      readings[next] = {};
    }
  };
  fleet.stream_status([&](std::size_t index, MemberResult<DeviceStatus>&& result) {
    DeviceReading& reading = readings[reading_of[index]];
    if (result.ok()) {
      reading.status = std::move(result.value);
    } else {
      reading.failure = std::move(result.failure);
    }
    hand_over_through(reading_of[index]);
  });
  // Hands over whatever is left, such as trailing members without settings. readings.size() is
  // past the last index, and the loop's bound stops there; an empty plan hands over nothing.
  hand_over_through(readings.size());
}

std::vector<LoadLabel> load_labels(const ProbePlan& plan, const LoadIndex& loads) {
  std::vector<LoadLabel> labels;
  // With no loads, no URL identities are computed.
  if (loads.empty()) {
    return labels;
  }
  // Deduplicates by (load, device label, output ID), so two plan members with the same shown word
  // and URL give one series.
  std::set<std::tuple<std::string, std::string, std::size_t>> seen;
  for (const config::PlannedMember& member : plan.members) {
    if (!member.settings) {
      continue;
    }
    // A load is matched to its device by the URL's identity, not by the member's label.
    const auto found = loads.find(config::device_url_identity(member.settings->url));
    if (found == loads.end()) {
      continue;
    }
    for (const LoadOutput& output : found->second) {
      if (exports(member.outputs, output.id) &&
          seen.emplace(output.load, member.shown_word, output.id).second) {
        labels.push_back({.load = output.load, .device = member.shown_word, .output = output.id});
      }
    }
  }
  return labels;
}

// Defined here so that the family table stays out of the header.
struct ProbeText::Families : ProbeFamilies {};

ProbeText::ProbeText() : families_(std::make_unique<Families>()) {}

ProbeText::~ProbeText() = default;

void ProbeText::add(const DeviceReading& reading) {
  // Every reading gets an up sample, 1 or 0; a failed reading gets only this sample.
  families_->up.add({{"device", reading.label}}, reading.status ? 1 : 0);
  if (reading.status) {
    add_device(*families_, reading.label, *reading.status, reading.outputs);
  }
}

std::string ProbeText::finish(const std::vector<LoadLabel>& loads,
                              std::chrono::duration<double> elapsed) {
  for (const LoadLabel& load : loads) {
    families_->load_info.add(
        {{"load", load.load}, {"device", load.device}, {"output", std::to_string(load.output)}}, 1);
  }
  // The duration sample has no labels.
  families_->duration.add({}, elapsed.count());
  // Room for the whole text at once: a group's text is large, and growing it by steps would hold
  // several copies of it for a while.
  std::size_t size = 0;
  // First pass: each head is rendered into scratch text to measure it, so the reserve below
  // matches the final size exactly.
  for (const FamilyText* family : families_->in_order()) {
    if (!family->lines.empty()) {
      std::string head;
      append_head(head, family->family);
      size += head.size() + family->lines.size();
    }
  }
  std::string text;
  text.reserve(size);
  for (FamilyText* family : families_->in_order()) {
    // The same test as in the first pass, so the reserved size and the written text agree.
    if (!family->lines.empty()) {  // a family without samples is left out, as render() does
      append_head(text, family->family);
      text += family->lines;
      // Frees each family's lines right after they are copied, so at most one copy of a family's
      // text exists beyond the result.
      std::string().swap(family->lines);
    }
  }
  return text;
}

// Feeds every reading through ProbeText, so the text equals that of the streamed path.
std::string probe_metrics(const std::vector<DeviceReading>& readings,
                          std::chrono::duration<double> elapsed,
                          const std::vector<LoadLabel>& loads) {
  ProbeText text;
  for (const DeviceReading& reading : readings) {
    text.add(reading);
  }
  return text.finish(loads, elapsed);
}

std::vector<config::SelectedOutput> missing_outputs(const DeviceReading& reading) {
  std::vector<config::SelectedOutput> missing;
  // A failed reading or a selection of all outputs reports nothing missing.
  if (!reading.status || reading.outputs.all) {
    return missing;
  }
  for (const config::SelectedOutput& selected : reading.outputs.ids) {
    // A selected ID is missing when no record carries it as a number.
    if (find_output(reading.status->outputs, selected.id) == nullptr) {
      missing.push_back(selected);
    }
  }
  return missing;
}

std::string failure_message(const std::exception_ptr& failure) {
  try {
    // The stored exception is rethrown to recover its message. A thrown object not derived from
    // std::exception gives "unknown failure".
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace kavlo::exporter
