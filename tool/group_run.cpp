#include "group_run.hpp"

#include <csignal>
#include <exception>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "arguments.hpp"
#include "confirm.hpp"
#include "device_url.hpp"
#include "json_output.hpp"
#include "open_files.hpp"

namespace kavlo::cli {

namespace {

// One member of the group: what it is called, how far it got, and how it ended.
struct Member {
  std::string shown_word;  // the word as messages show it: a URL without its password
  Trace trace;
  std::optional<DeviceSettings> settings;
  std::exception_ptr failure;
  std::vector<std::string> misses;     // set --wait: one line per output that didn't switch
  bool accepted = false;               // set --wait: it took its control document
  nlohmann::ordered_json json_result;  // --json: what the member's entry holds besides "ok"
};

// The error stream's lines and the entry's "error" of a member that failed.
std::vector<std::string> failure_lines(const Member& member) {
  if (member.failure) {
    return {failure_line(member.failure)};
  }
  return member.misses;
}

void print_json_entries(const std::vector<Member>& members,
                        const std::vector<std::optional<std::size_t>>& fleet_index,
                        std::ostream& out) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& member = members[i];
    const std::vector<std::string> lines = failure_lines(member);
    if (lines.empty() && !fleet_index[i]) {
      continue;  // a repeat of an earlier member, run once under its first word
    }
    nlohmann::ordered_json entry = member_entry(
        member.shown_word, member.settings ? member.settings->shown_url : member.shown_word,
        lines.empty());
    if (!member.json_result.is_null()) {
      entry.update(member.json_result);
    }
    if (!lines.empty()) {
      std::string error;
      for (const std::string& line : lines) {
        error += (error.empty() ? "" : "\n") + line;
      }
      entry["error"] = error;
    }
    entries.push_back(std::move(entry));
  }
  out << json_line(entries);
}

// The refusal of a set whose members name one device, in the group's words.
[[noreturn]] void refuse_same_device(const SameDevice& same, const std::vector<Member>& members) {
  const auto word_of = [&members](const std::string& shown_url) {
    for (const Member& member : members) {
      if (member.settings && redact_url(member.settings->url) == shown_url) {
        return member.shown_word;
      }
    }
    return shown_url;
  };
  throw KavloException(word_of(same.first_url()) + " and " + word_of(same.second_url()) +
                       (same.evidence() == SameDevice::Evidence::address ? " are one device ("
                                                                         : " may be one device (") +
                       same.evidence_text() + "): nothing was switched");
}

// A group set that a signal stopped: what became of each member, on the error stream in the
// group's order, and the exit status the signal gives. With `confirming` (set --wait), only a
// member whose outputs were seen switched counts as switched; one that took its control document
// but wasn't confirmed counts on its own.
int report_stop(int signal, bool confirming, const std::vector<Member>& members,
                const std::vector<std::optional<std::size_t>>& fleet_index, std::ostream& err) {
  std::size_t switched = 0;
  std::size_t not_confirmed = 0;
  std::size_t under_way = 0;
  std::size_t not_switched = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& member = members[i];
    const std::vector<std::string> lines = failure_lines(member);
    if (lines.empty() && !fleet_index[i]) {
      continue;  // a repeat of an earlier member
    }
    if (lines.empty()) {
      ++switched;
      err << visible_controls(member.shown_word + ": switched") << '\n';
      continue;
    }
    if (confirming && member.accepted) {
      ++not_confirmed;
    } else {
      try {
        std::rethrow_exception(member.failure);
      } catch (const Interrupted& interrupted) {
        ++(interrupted.under_way() ? under_way : not_switched);
      } catch (...) {
        ++not_switched;
      }
    }
    for (const std::string& line : lines) {
      err << visible_controls(member.shown_word + ": " + line) << '\n';
    }
  }
  err << "kavlo: stopped by "
      << (signal == SIGINT    ? "SIGINT"
          : signal == SIGTERM ? "SIGTERM"
                              : "a signal")
      << ": " << switched << " switched, ";
  if (confirming) {
    err << not_confirmed << " not confirmed, ";
  }
  err << under_way << " under way, " << not_switched << " not switched\n";
  return 128 + signal;
}

// The report of a set that a signal stopped, after the entries with --json.
int print_stop(int signal, bool confirming, const std::vector<Member>& members,
               const std::vector<std::optional<std::size_t>>& fleet_index, bool json,
               const GroupOutput& output) {
  if (json) {
    print_json_entries(members, fleet_index, output.out);
  }
  output.out << std::flush;
  const int status = report_stop(signal, confirming, members, fleet_index, output.err);
  output.err << std::flush;
  return status;
}

}  // namespace

FleetMember fleet_member(const DeviceSettings& settings, int verbose, std::ostream& err) {
  JsonDeviceOptions options{
      .auth_rw = settings.credentials,
      .verify = settings.verify,
      .skip_init = true,
      .timeout = settings.timeout,
  };
  if (verbose >= 2) {
    options.on_exchange = exchange_log(err);
  }
  return {.url = settings.url, .options = std::move(options)};
}

int run_group(const std::string& group, const Options& typed, const Configuration& configuration,
              const Trace& trace, const GroupOutput& output) {
  const std::vector<std::string> words = configuration.group_members(group);
  const std::size_t parallel = exchanges_within_open_files(configuration.parallel(group, typed));
  const std::string prefix = std::string(command_word(typed.func)) + ": ";

  std::vector<Member> members(words.size());
  std::vector<FleetMember> fleet_members;
  std::vector<std::size_t> member_of;  // the group member of each fleet member
  std::vector<std::optional<std::size_t>> fleet_index(words.size());  // and the other way round
  std::set<std::string> urls;
  for (std::size_t i = 0; i < words.size(); ++i) {
    Member& member = members[i];
    member.shown_word = redact_url(words[i]);
    member.trace = trace;
    try {
      member.settings = configuration.resolve(
          words[i], typed, [&member](std::string step) { member.trace.note(std::move(step)); });
    } catch (...) {
      member.failure = std::current_exception();
      continue;
    }
    const DeviceSettings& settings = *member.settings;
    // A device that two words name (its section and its URL, or two spellings of one URL) runs
    // once, under the first word: it must never be sent a control document twice.
    if (!urls.insert(device_url_identity(settings.url)).second) {
      member.settings.reset();
      continue;
    }
    if (settings.warns_unverified()) {
      output.err << "Warning: certificate verification is off for " << settings.shown_url
                 << ": the device's identity is not checked\n";
    }
    member.trace.note("creating the device for " + settings.shown_url);
    fleet_index[i] = fleet_members.size();
    fleet_members.push_back(fleet_member(settings, typed.verbose, output.err));
    member_of.push_back(i);
  }

  // Each member's steps, as its own run would note them.
  const auto note = [&](std::size_t index, const std::string& step) {
    Member& member = members[member_of[index]];
    member.trace.note(prefix + step + " (" + member.settings->shown_url + ")");
  };
  const auto note_all = [&](const std::string& step) {
    for (std::size_t index = 0; index < member_of.size(); ++index) {
      note(index, step);
    }
  };
  const auto take_failures = [&](const auto& results) {
    for (std::size_t index = 0; index < results.size(); ++index) {
      if (!results[index].ok()) {
        members[member_of[index]].failure = results[index].failure;
      }
    }
  };

  if (typed.func == Command::set && typed.wait) {
    std::vector<ConfirmMember> waits;
    for (std::size_t index = 0; index < fleet_members.size(); ++index) {
      waits.push_back(wait_member(std::move(fleet_members[index]),
                                  members[member_of[index]].settings->wait_bound));
    }
    // Caught from here to the end of the run, so that no signal finds the default action between
    // two readings.
    StopSignals stop({SIGINT, SIGTERM});
    std::vector<ConfirmResult> results;
    try {
      results = switch_and_confirm(waits, wait_actions(typed.id_and_action),
                                   wait_options(typed.id_and_action, parallel, note, &stop));
    } catch (const SameDevice& same) {
      refuse_same_device(same, members);
    }
    for (std::size_t index = 0; index < results.size(); ++index) {
      Member& member = members[member_of[index]];
      member.failure = results[index].failure;
      member.misses = miss_lines(results[index]);
      member.accepted = results[index].accepted;
      if (!member.failure) {
        member.json_result = {{"outputs", output_array(results[index].readings, typed.action_int)}};
      }
    }
    if (const std::optional<int> signal = stop.caught()) {
      return print_stop(*signal, /*confirming=*/true, members, fleet_index, typed.json, output);
    }
  } else {
    // A set that SIGINT or SIGTERM stops says what it switched; a read just ends.
    std::vector<int> stop_signals;
    if (typed.func == Command::set) {
      stop_signals = {SIGINT, SIGTERM};
    }
    Fleet fleet(std::move(fleet_members),
                {.parallel = parallel, .stop_signals = std::move(stop_signals)});
    switch (typed.func) {
      case Command::get: {
        note_all("reading the device's identity");
        const auto results =
            fleet.get_outputs([&](std::size_t index, const DeviceIdentity& identity) {
              note(index, "checking the output IDs");
              std::vector<OutputId> ids = get_ids(typed.id, identity.NumOutputs);
              note(index, "reading the outputs");
              return ids;
            });
        take_failures(results);
        if (typed.json) {
          for (std::size_t index = 0; index < results.size(); ++index) {
            if (results[index].ok()) {
              members[member_of[index]].json_result = {
                  {"outputs", output_array(*results[index].value, typed.action_int)}};
            }
          }
          break;
        }
        const GetRequest table{.id = typed.id,
                               .delim = typed.delim,
                               .no_header = true,
                               .action_int = typed.action_int};
        if (!typed.no_header) {
          print_table(output.out, {.delim = typed.delim, .no_header = false}, output.text, {},
                      "device");
        }
        for (std::size_t index = 0; index < results.size(); ++index) {
          if (results[index].ok()) {
            print_table(output.out, table, output.text, *results[index].value,
                        members[member_of[index]].shown_word);
          }
        }
        break;
      }
      case Command::set: {
        note_all("reading the device's identity");
        try {
          take_failures(fleet.set_outputs([&](std::size_t index, const DeviceIdentity& identity) {
            note(index, "checking the output IDs and actions");
            ActionMap actions = get_output_actions(typed.id_and_action, identity.NumOutputs);
            note(index, "switching the outputs");
            return actions;
          }));
        } catch (const SameDevice& same) {
          refuse_same_device(same, members);
        }
        if (const std::optional<int> signal = fleet.stop_signal()) {
          return print_stop(*signal, /*confirming=*/false, members, fleet_index, typed.json,
                            output);
        }
        break;
      }
      case Command::info: {
        note_all("reading the device information");
        const auto results = fleet.get_info();
        take_failures(results);
        for (std::size_t index = 0; index < results.size(); ++index) {
          if (!results[index].ok()) {
            continue;
          }
          Member& member = members[member_of[index]];
          if (typed.json) {
            member.json_result = {{"info", *results[index].value}};
            continue;
          }
          output.out << '[' << member.shown_word << "]\n";
          try {
            print_info(output.out, *results[index].value, output.text);
          } catch (...) {
            member.failure = std::current_exception();
          }
        }
        break;
      }
    }
  }
  if (typed.json) {
    print_json_entries(members, fleet_index, output.out);
  }
  output.out << std::flush;

  int status = 0;
  for (const Member& member : members) {
    for (const std::string& line : failure_lines(member)) {
      status = 1;
      // The word comes from the configuration file: its control characters are shown, not sent.
      output.err << visible_controls(member.shown_word + ": " + line) << '\n';
    }
    if (member.failure && typed.verbose >= 1) {
      print_trace(member.trace, member.failure, output.err);
    }
  }
  output.err << std::flush;
  return status;
}

}  // namespace kavlo::cli
