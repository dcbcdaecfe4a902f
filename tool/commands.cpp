#include "tool/commands.hpp"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <vector>

#include "tool/arguments.hpp"
#include "tool/value_text.hpp"

namespace kavlo::cli {

namespace {

void step(const StepNote& note, std::string what) {
  if (note) {
    note(std::move(what));
  }
}

// A device's text as it is printed: on a terminal, a control character in it would act on the
// terminal (set its title, clear the screen) instead of being seen.
std::string shown(const std::string& text, DeviceText style) {
  return style == DeviceText::visible_controls ? visible_controls(text) : text;
}

// Appends `text` as shown() gives it. Most cells are printable ASCII, which visible_controls
// leaves as it is, so only the others pay for its copy.
void append_shown(std::string& line, std::string_view text, DeviceText style) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f;
  });
  if (style == DeviceText::visible_controls && !plain) {
    line += visible_controls(text);
  } else {
    line += text;
  }
}

// The delimiter is the user's own and stays as typed. `line` is the caller's, so that its room
// serves every row.
void print_row(std::ostream& out, const std::string& delim, const std::vector<std::string>& cells,
               DeviceText style, std::string& line) {
  line.clear();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      line += delim;
    }
    append_shown(line, cells[i], style);
  }
  line += '\n';
  out << line;
}

// Characters, not bytes: a name in UTF-8 counts each code point once.
std::size_t character_count(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

constexpr std::size_t info_name_width = 18;

}  // namespace

void print_table(std::ostream& out, const GetRequest& args, DeviceText text,
                 const std::vector<OUTPUT>& records, const std::string& device) {
  const bool with_device = !device.empty();
  std::string line;
  if (!args.no_header) {
    std::vector<std::string> names = {"id",      "State", "Action", "Delay", "Current",
                                      "PFactor", "Load",  "Energy", "Name"};
    if (with_device) {
      names.insert(names.begin(), "device");
    }
    print_row(out, args.delim, names, text, line);
  }
  std::vector<std::string> cells(with_device ? 10 : 9);
  for (const OUTPUT& record : records) {
    std::size_t cell = 0;
    if (with_device) {
      cells[cell++] = device;
    }
    cells[cell++] = value_text(record.ID);
    cells[cell++] = value_text(record.State);
    cells[cell++] = args.action_int ? std::to_string(to_int(record.Action))
                                    : std::string(action_name(record.Action));
    cells[cell++] = value_text(record.Delay);
    cells[cell++] = value_text(record.Current);
    cells[cell++] = value_text(record.PowerFactor);
    cells[cell++] = value_text(record.Load);
    cells[cell++] = value_text(record.Energy);
    cells[cell++] = value_text(record.Name);
    print_row(out, args.delim, cells, text, line);
  }
}

void print_info(std::ostream& out, const nlohmann::ordered_json& info, DeviceText text) {
  for (const auto& [name, value] : info.items()) {
    out << shown(name, text) << '\n';
    if (!value.is_object()) {
      out.flush();
      throw DocumentError("Device information member " + quoted_text(name, '"') +
                          " is not an object");
    }
    for (const auto& [inner_name, inner_value] : value.items()) {
      // Aligned by what the terminal shows: an escaped name is longer than the one sent.
      const std::string shown_name = shown(inner_name, text);
      const std::size_t length = character_count(shown_name);
      const std::size_t padding = length < info_name_width ? info_name_width - length : 0;
      out << "   " << shown_name << std::string(padding + 2, ' ')
          << shown(value_text(inner_value), text) << '\n';
    }
  }
}

std::vector<OUTPUT> read_outputs(JsonDevice& device, const std::vector<std::string>& id,
                                 const StepNote& note) {
  step(note, "reading the device's identity");
  device.init();
  step(note, "checking the output IDs");
  const std::vector<OutputId> ids = get_ids(id, device.NumOutputs);
  step(note, "reading the outputs");
  return device.get_outputs_filtered(ids).collect();
}

void command_get(JsonDevice& device, const GetRequest& args, std::ostream& out, DeviceText text,
                 const StepNote& note) {
  const std::vector<OUTPUT> records = read_outputs(device, args.id, note);

  step(note, "printing the table");
  print_table(out, args, text, records);
}

void command_set(JsonDevice& device, const std::vector<std::string>& id_and_action,
                 const StepNote& note) {
  command_set(device, SetRequest(id_and_action), note);
}

void command_set(JsonDevice& device, const SetRequest& request, const StepNote& note) {
  // The identity is read first, so an unreachable device is reported before any error in the
  // words.
  step(note, "reading the device's identity");
  device.init();
  step(note, "checking the output IDs and actions");
  const ActionMap actions = request.actions(device.NumOutputs);
  step(note, "switching the outputs");
  device.set_outputs(actions);
}

void command_info(JsonDevice& device, std::ostream& out, DeviceText text, const StepNote& note) {
  step(note, "reading the device information");
  const nlohmann::ordered_json info = device.get_info();
  step(note, "printing the device information");
  print_info(out, info, text);
}

}  // namespace kavlo::cli
