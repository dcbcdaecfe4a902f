#include "group_run.hpp"

#include <exception>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "arguments.hpp"

namespace kavlo::cli {

namespace {

// One member of the group: what it is called, how far it got, and how it ended.
struct Member {
  std::string shown_word;  // the word as messages show it: a URL without its password
  Trace trace;
  std::optional<DeviceSettings> settings;
  std::exception_ptr failure;
};

}  // namespace

int run_group(const std::string& group, const Options& typed, const Configuration& configuration,
              const Trace& trace, const GroupOutput& output) {
  const std::vector<std::string> words = configuration.group_members(group);
  const std::size_t parallel = configuration.parallel(group, typed);
  const std::string prefix = std::string(command_word(typed.func)) + ": ";

  std::vector<Member> members(words.size());
  std::vector<FleetMember> fleet_members;
  std::vector<std::size_t> member_of;  // the group member of each fleet member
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
    // A device that two words name (its section and its URL) runs once, under the first word:
    // it must never be sent a control document twice.
    if (!urls.insert(settings.url).second) {
      member.settings.reset();
      continue;
    }
    if (settings.warns_unverified()) {
      output.err << "Warning: certificate verification is off for " << settings.shown_url
                 << ": the device's identity is not checked\n";
    }
    member.trace.note("creating the device for " + settings.shown_url);
    JsonDeviceOptions options{
        .auth_rw = settings.credentials,
        .verify = settings.verify,
        .skip_init = true,
        .timeout = settings.timeout,
    };
    if (typed.verbose >= 2) {
      options.on_exchange = exchange_log(output.err);
    }
    fleet_members.push_back({.url = settings.url, .options = std::move(options)});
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

  Fleet fleet(std::move(fleet_members), {.parallel = parallel});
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
      const GetRequest table{
          .id = typed.id, .delim = typed.delim, .no_header = true, .action_int = typed.action_int};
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
      take_failures(fleet.set_outputs([&](std::size_t index, const DeviceIdentity& identity) {
        note(index, "checking the output IDs and actions");
        ActionMap actions = get_output_actions(typed.id_and_action, identity.NumOutputs);
        note(index, "switching the outputs");
        return actions;
      }));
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
  output.out << std::flush;

  int status = 0;
  for (const Member& member : members) {
    if (member.failure) {
      status = 1;
      output.err << member.shown_word << ": " << failure_line(member.failure) << '\n';
      if (typed.verbose >= 1) {
        print_trace(member.trace, member.failure, output.err);
      }
    }
  }
  output.err << std::flush;
  return status;
}

}  // namespace kavlo::cli
