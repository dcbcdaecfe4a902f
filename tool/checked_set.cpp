#include "tool/checked_set.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "tool/arguments.hpp"
#include "tool/json_output.hpp"
#include "tool/open_files.hpp"
#include "tool/value_text.hpp"

namespace kavlo::cli {

namespace {

// An action that can leave an output without power, for a while at least.
bool cuts_power(ACTION action) {
  return action == ACTION::OFF || action == ACTION::SHORT_OFF || action == ACTION::SHORT_ON ||
         action == ACTION::TOGGLE;
}

// An action that switches an output at all.
bool switches(ACTION action) {
  return action != ACTION::NOCHANGE && action != ACTION::IGNORED;
}

// One output that the set would switch.
struct Row {
  const std::string* device = nullptr;  // the member's word, as messages show it
  const std::string* url = nullptr;     // its URL without the password
  OutputId id = 0;
  JsonField name;
  JsonField state;
  ACTION action = ACTION::NOCHANGE;
  const std::string* section = nullptr;  // the section that protects it, if any
  bool refused = false;
};

struct Checked {
  const config::PlannedMember* planned = nullptr;
  std::exception_ptr failure;
  // Its reading failed although it has protected outputs: the set must not reach it, since a
  // second try could find it and switch what was never checked.
  bool unchecked = false;
};

const OUTPUT* record_of(const std::vector<OUTPUT>& records, OutputId id) {
  const std::string wanted = std::to_string(id);
  const auto found = std::find_if(records.begin(), records.end(), [&wanted](const OUTPUT& r) {
    return value_text(r.ID) == wanted;
  });
  return found == records.end() ? nullptr : &*found;
}

const std::string* protecting_section(const config::PlannedMember& member, OutputId id) {
  for (const config::ProtectedOutput& output : member.protected_outputs) {
    if (static_cast<OutputId>(output.id) == id) {
      return &output.section;
    }
  }
  return nullptr;
}

std::string protection_text(const Row& row, bool force) {
  if (row.section == nullptr) {
    return "-";
  }
  const char* what =
      row.refused ? "refused" : (force && cuts_power(row.action) ? "forced" : "passes");
  return std::string(what) + " (" + *row.section + ")";
}

std::string refusal_line(const Row& row) {
  const std::string name = value_text(row.name);
  return visible_controls(*row.device + ": output " + std::to_string(row.id) +
                          (name.empty() ? "" : " (" + name + ")") + " is protected by section " +
                          *row.section + ": " + std::string(action_name(row.action)) +
                          " refused without --force, nothing was switched");
}

void print_rows(const std::vector<Row>& rows, bool group, bool force, const RunOutput& output) {
  const auto print = [&output](std::vector<std::string> cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Appended one by one: "\t" + text makes GCC 12 warn of an overlap that can't happen.
      if (i > 0) {
        line += '\t';
      }
      line += output.text == DeviceText::visible_controls ? visible_controls(cells[i]) : cells[i];
    }
    output.out << line << '\n';
  };
  std::vector<std::string> header = {"id", "Name", "State", "Action", "Protection"};
  if (group) {
    header.insert(header.begin(), "device");
  }
  print(header);
  for (const Row& row : rows) {
    std::vector<std::string> cells = {std::to_string(row.id), value_text(row.name),
                                      value_text(row.state), std::string(action_name(row.action)),
                                      protection_text(row, force)};
    if (group) {
      cells.insert(cells.begin(), *row.device);
    }
    print(cells);
  }
}

nlohmann::ordered_json json_rows(const std::vector<Row>& rows) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Row& row : rows) {
    nlohmann::ordered_json entry = {{"device", *row.device}, {"url", *row.url}, {"ID", row.id}};
    entry["Name"] = row.name.value_or(nullptr);
    entry["State"] = row.state.value_or(nullptr);
    entry["Action"] = std::string(action_name(row.action));
    entry["protected_by"] =
        row.section != nullptr ? nlohmann::ordered_json(*row.section) : nlohmann::ordered_json();
    entry["refused"] = row.refused;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Whether an action word of the ID ACTION (or LOAD ACTION) pairs may cut power: one that names
// such an action, or one that names none, which the set's own check then reports.
bool may_cut_power(const SetRequest& request) {
  const std::vector<std::string>& words = request.words();
  for (std::size_t i = 1; i < words.size(); i += 2) {
    try {
      if (cuts_power(str2action(words[i]))) {
        return true;
      }
    } catch (const InvalidAction&) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool set_reads_first(const config::Plan& plan, const CommandRequest& request) {
  if (request.command != Command::set) {
    return false;
  }
  if (request.dry_run) {
    return true;
  }
  return !request.force && may_cut_power(request.set) &&
         std::any_of(plan.members.begin(), plan.members.end(),
                     [](const config::PlannedMember& m) { return !m.protected_outputs.empty(); });
}

namespace {

// The members that a check reads, and what came of each.
struct CheckedRun {
  std::vector<Checked> checked;
  std::vector<std::size_t> checked_of;  // the checked member of each fleet member
  std::vector<MemberResult<DeviceStatus>> statuses;
};

// Reads every member the run concerns once, through one fleet. A lone device's configuration
// failure passes out, as its set would report it.
CheckedRun read_members(const config::Plan& plan, const CommandRequest& request, Trace& trace,
                        const PlanSteps& steps, const RunOutput& output, const LoadWords* loads) {
  const bool group = plan.group;
  CheckedRun run;
  std::vector<FleetMember> fleet_members;
  for (std::size_t i = 0; i < plan.members.size(); ++i) {
    const config::PlannedMember& planned = plan.members[i];
    if (loads != nullptr && !loads->concerns(planned.outputs)) {
      continue;
    }
    if (!group) {
      note_steps(trace, steps.of(i));
    }
    if (planned.failure && !group) {
      std::rethrow_exception(planned.failure);
    }
    if (planned.repeat_of) {
      continue;
    }
    run.checked.push_back({.planned = &planned, .failure = planned.failure});
    if (planned.failure) {
      continue;
    }
    run.checked_of.push_back(run.checked.size() - 1);
    fleet_members.push_back(fleet_member(*planned.settings, request.verbose, output.err));
  }
  if (!group) {
    trace.note("set: reading the outputs before switching (" +
               plan.members.front().settings->shown_url + ")");
  }
  Fleet fleet(std::move(fleet_members), {.parallel = exchanges_within_open_files(plan.parallel)});
  run.statuses = fleet.read_status();
  return run;
}

// A row per output that the run would switch, each refused or not; a member that can't be read
// or whose words fail keeps its failure (a lone device's passes out).
std::vector<Row> check_rows(CheckedRun& run, bool group, const CommandRequest& request,
                            const LoadWords* loads) {
  std::vector<Row> rows;
  for (std::size_t index = 0; index < run.statuses.size(); ++index) {
    Checked& member = run.checked[run.checked_of[index]];
    const config::PlannedMember& planned = *member.planned;
    try {
      if (!run.statuses[index].ok()) {
        std::rethrow_exception(run.statuses[index].failure);
      }
      const DeviceStatus& status = *run.statuses[index].value;
      const std::int64_t count = status.identity.NumOutputs;
      const ActionMap actions =
          loads != nullptr ? loads->actions(planned.outputs, count) : request.set.actions(count);
      for (const auto& [id, action] : actions) {
        if (!switches(action)) {
          continue;
        }
        const OUTPUT* record = record_of(status.outputs, id);
        const std::string* section = protecting_section(planned, id);
        rows.push_back({
            .device = &planned.shown_word,
            .url = &planned.settings->shown_url,
            .id = id,
            .name = record != nullptr ? record->Name : JsonField(),
            .state = record != nullptr ? record->State : JsonField(),
            .action = action,
            .section = section,
            .refused = section != nullptr && cuts_power(action) && !request.force,
        });
      }
    } catch (...) {
      if (!group) {
        throw;
      }
      member.failure = std::current_exception();
      member.unchecked = !planned.protected_outputs.empty();
    }
  }
  return rows;
}

// The dry run's rows, or the refusals, then each member's failure; the exit status.
int report_check(const std::vector<Checked>& checked, const std::vector<Row>& rows, bool group,
                 const CommandRequest& request, const RunOutput& output) {
  // The run ends here, so the warnings that the set would have given come from it.
  for (const Checked& member : checked) {
    if (member.planned->settings) {
      warn_if_unverified(*member.planned->settings, output.err);
    }
  }
  if (request.dry_run) {
    if (request.json) {
      output.out << json_line(json_rows(rows));
    } else {
      print_rows(rows, group, request.force, output);
    }
  } else {
    for (const Row& row : rows) {
      if (row.refused) {
        output.err << refusal_line(row) << '\n';
      }
    }
  }
  output.out << std::flush;
  int status = request.dry_run ? 0 : 1;
  for (const Checked& member : checked) {
    if (member.failure) {
      status = 1;
      output.err << visible_controls(member.planned->shown_word + ": " +
                                     failure_line(member.failure))
                 << '\n';
    }
  }
  if (!request.dry_run) {
    for (const Checked& member : checked) {
      if (member.unchecked) {
        output.err << visible_controls(member.planned->shown_word +
                                       ": its protected outputs could not be checked, nothing "
                                       "was switched")
                   << '\n';
      }
    }
  }
  output.err << std::flush;
  return status;
}

std::optional<int> read_and_check(const config::Plan& plan, const CommandRequest& request,
                                  Trace& trace, const PlanSteps& steps, const RunOutput& output,
                                  const LoadWords* loads) {
  CheckedRun run = read_members(plan, request, trace, steps, output, loads);
  const std::vector<Row> rows = check_rows(run, plan.group, request, loads);
  const bool refused =
      std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.refused; });
  const bool unchecked = std::any_of(run.checked.begin(), run.checked.end(),
                                     [](const Checked& c) { return c.unchecked; });
  if (!request.dry_run && !refused && !unchecked) {
    return std::nullopt;  // nothing protected is cut: the set runs as usual, with its warnings
  }
  return report_check(run.checked, rows, plan.group, request, output);
}

}  // namespace

std::optional<int> check_set(const config::Plan& plan, const CommandRequest& request, Trace& trace,
                             const PlanSteps& steps, const RunOutput& output,
                             const LoadWords* loads) {
  // A set that goes on after the check notes its own steps; a run that ends here keeps these.
  Trace checking = trace;
  try {
    const std::optional<int> status = read_and_check(plan, request, checking, steps, output, loads);
    if (status) {
      trace = checking;
    }
    return status;
  } catch (...) {
    trace = checking;
    throw;
  }
}

}  // namespace kavlo::cli
