#include "tool/group_run.hpp"

#include <csignal>
#include <exception>
#include <optional>
#include <ostream>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "tool/arguments.hpp"
#include "tool/confirm.hpp"
#include "tool/dispatch.hpp"
#include "tool/json_output.hpp"
#include "tool/load_words.hpp"
#include "tool/open_files.hpp"
#include "tool/threaded_reads.hpp"

namespace kavlo::cli {

namespace {

// One member of the group: what it is called, how far it got, and how it ended.
struct Member {
  std::string shown_word;  // the word as messages show it: a URL without its password
  std::string group;       // the innermost group that brought it in, if any
  Trace trace;             // with -v only: printed with a failure
  const config::DeviceSettings* settings = nullptr;  // the plan's, for a member that runs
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

// The --json entry of a member, if it has one: `runs` tells that it had a fleet member.
std::optional<nlohmann::ordered_json> json_entry(const Member& member, bool runs) {
  const std::vector<std::string> lines = failure_lines(member);
  if (lines.empty() && !runs) {
    return std::nullopt;  // a repeat of an earlier member, run once under its first word
  }
  nlohmann::ordered_json entry =
      member_entry(member.shown_word, member.group,
                   member.settings ? member.settings->shown_url : member.shown_word, lines.empty());
  if (!member.json_result.is_null()) {
    entry.update(member.json_result);
  }
  if (!lines.empty()) {
    std::string error;
    for (const std::string& line : lines) {
      error += (error.empty() ? "" : "\n") + line;
    }
    entry["error"] = error;
    // Without a failure, only the wait's misses failed it.
    if (member.failure) {
      add_failure_kind(entry, member.failure);
    } else {
      add_failure_kind(entry, FailureKind::unconfirmed, 0);
    }
  }
  return entry;
}

void print_json_entries(const std::vector<Member>& members,
                        const std::vector<std::optional<std::size_t>>& fleet_index,
                        std::ostream& out) {
  JsonArrayWriter entries(out);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (const std::optional<nlohmann::ordered_json> entry =
            json_entry(members[i], fleet_index[i].has_value())) {
      entries.add(*entry);
    }
  }
  entries.close();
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
               const RunOutput& output) {
  if (json) {
    print_json_entries(members, fleet_index, output.out);
  }
  output.out << std::flush;
  const int status = report_stop(signal, confirming, members, fleet_index, output.err);
  output.err << std::flush;
  return status;
}

// One group run: its members as the plan gives them, the fleet members of those that run, and
// each member's steps and outcome.
class GroupRun {
 public:
  GroupRun(const config::Plan& plan, const CommandRequest& request, const Trace& trace,
           const PlanSteps& steps, const RunOutput& output, const LoadWords* loads)
      : request_(request),
        output_(output),
        loads_(loads),
        parallel_(exchanges_within_open_files(plan.parallel)),
        prefix_(std::string(command_word(request.command)) + ": "),
        members_(plan.members.size()),
        fleet_index_(plan.members.size()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      add(i, plan.members[i], trace, steps.of(i));
    }
  }

  // Runs the command; the exit status.
  int run() {
    std::optional<int> stopped;
    if (request_.command == Command::set && request_.wait) {
      stopped = switch_and_confirm_all();
    } else {
      stopped = run_on_fleet();
    }
    if (stopped) {
      return *stopped;
    }
    return finish();
  }

 private:
  void add(std::size_t i, const config::PlannedMember& planned, const Trace& trace,
           const std::vector<std::string>& steps) {
    Member& member = members_[i];
    member.shown_word = planned.shown_word;
    member.group = planned.group;
    // A member that none of the named loads reaches has no part in the run: it is neither
    // contacted nor reported, as a repeat isn't.
    if (loads_ != nullptr && !loads_->concerns(planned.outputs)) {
      return;
    }
    if (tracing()) {
      member.trace = trace;
      note_steps(member.trace, steps);
    }
    if (planned.failure) {
      member.failure = planned.failure;
      return;
    }
    // A device that two words name (its section and its URL, or two spellings of one URL) runs
    // once, under the first word: it must never be sent a control document twice.
    if (planned.repeat_of) {
      return;
    }
    member.settings = &*planned.settings;
    const config::DeviceSettings& settings = *member.settings;
    warn_if_unverified(settings, output_.err);
    if (tracing()) {
      member.trace.note("creating the device for " + settings.shown_url);
    }
    fleet_index_[i] = fleet_members_.size();
    fleet_members_.push_back(fleet_member(settings, request_.verbose, output_.err, output_.audit));
    member_of_.push_back(i);
    selection_of_.push_back(&planned.outputs);
  }

  // A member's steps are only ever printed with -v: without it, none are kept.
  [[nodiscard]] bool tracing() const { return request_.verbose >= 1; }

  // Each member's steps, as its own run would note them.
  void note(std::size_t index, const std::string& step) {
    if (!tracing()) {
      return;
    }
    Member& member = members_[member_of_[index]];
    member.trace.note(prefix_ + step + " (" + member.settings->shown_url + ")");
  }

  void note_all(const std::string& step) {
    for (std::size_t index = 0; index < member_of_.size(); ++index) {
      note(index, step);
    }
  }

  [[nodiscard]] MemberNote member_note() {
    return [this](std::size_t index, const std::string& step) { note(index, step); };
  }

  Member& fleet_member_at(std::size_t index) { return members_[member_of_[index]]; }

  template <typename Results>
  void take_failures(const Results& results) {
    for (std::size_t index = 0; index < results.size(); ++index) {
      if (!results[index].ok()) {
        fleet_member_at(index).failure = results[index].failure;
      }
    }
  }

  // The actions of each fleet member: its loads' outputs on a target with loads, else the ID
  // ACTION words checked against its outputs.
  [[nodiscard]] Fleet::DecideActions decide_actions() const {
    if (loads_ == nullptr) {
      return wait_actions(request_.set);
    }
    return [this](std::size_t index, const DeviceIdentity& identity) {
      return loads_->actions(*selection_of_[index], identity.NumOutputs);
    };
  }

  // set --wait; the status when a signal stopped it.
  std::optional<int> switch_and_confirm_all() {
    std::vector<ConfirmMember> waits;
    for (std::size_t index = 0; index < fleet_members_.size(); ++index) {
      waits.push_back(wait_member(std::move(fleet_members_[index]),
                                  fleet_member_at(index).settings->wait_bound));
    }
    // Caught from here to the end of the run, so that no signal finds the default action between
    // two readings.
    StopSignals stop({SIGINT, SIGTERM});
    std::vector<ConfirmResult> results;
    try {
      results = switch_and_confirm(waits, decide_actions(),
                                   wait_options(request_.set, parallel_, member_note(), &stop));
    } catch (const SameDevice& same) {
      refuse_same_device(same, members_);
    }
    for (std::size_t index = 0; index < results.size(); ++index) {
      Member& member = fleet_member_at(index);
      member.failure = results[index].failure;
      member.misses = miss_lines(results[index]);
      member.accepted = results[index].accepted;
      if (!member.failure) {
        member.json_result = {
            {"outputs", output_array(results[index].readings, request_.get.action_int)}};
      }
    }
    if (const std::optional<int> signal = stop.caught()) {
      return print_stop(*signal, /*confirming=*/true, members_, fleet_index_, request_.json,
                        output_);
    }
    return std::nullopt;
  }

  // get, set and info through one fleet; the status when a signal stopped a set.
  std::optional<int> run_on_fleet() {
    switch (request_.command) {
      case Command::get:
        get();
        return std::nullopt;
      case Command::set: {
        // A set that SIGINT or SIGTERM stops says what it switched; a read just ends.
        Fleet fleet(std::move(fleet_members_),
                    {.parallel = parallel_, .stop_signals = {SIGINT, SIGTERM}});
        return set(fleet);
      }
      case Command::info:
        info();
        return std::nullopt;
    }
    return std::nullopt;
  }

  // A streamed read of every fleet member, `stream(fleet, global, sink)` as for read_on_threads:
  // on threads of their own for a large group, except with -v, whose steps and exchanges are
  // noted in order; else on one fleet. A read contacts each member once, so no TLS session is
  // worth keeping past its connection.
  template <class Value, class Stream>
  void stream_read(const Stream& stream, const Fleet::ResultSink<Value>& take) {
    const std::size_t threads = tracing() ? 1 : read_threads(fleet_members_.size(), parallel_);
    if (threads > 1) {
      read_on_threads<Value>(std::move(fleet_members_), parallel_, threads, stream, take);
      return;
    }
    Fleet fleet(std::move(fleet_members_), {.parallel = parallel_, .keep_tls_sessions = false});
    stream(
        fleet, [](std::size_t index) { return index; }, take);
  }

  // get and info print each member as soon as it and every member before it have ended, and
  // keep no more of it than its failure.
  void get() {
    note_all("reading the device's identity");
    const GetRequest& layout = request_.get;
    const GetRequest table{
        .id = layout.id, .delim = layout.delim, .no_header = true, .action_int = layout.action_int};
    if (request_.json) {
      json_.emplace(output_.out);
    } else if (!layout.no_header) {
      print_table(output_.out, {.delim = layout.delim, .no_header = false}, output_.text, {},
                  "device");
    }
    const Fleet::SelectOutputs select = [&](std::size_t index, const DeviceIdentity& identity) {
      note(index, "checking the output IDs");
      std::vector<OutputId> ids = loads_ != nullptr
                                      ? loads_->ids(*selection_of_[index], identity.NumOutputs)
                                      : get_ids(request_.get.id, identity.NumOutputs);
      note(index, "reading the outputs");
      return ids;
    };
    const auto stream = [&select](Fleet& fleet, const auto& global, const auto& sink) {
      fleet.stream_outputs(
          [&](std::size_t local, const DeviceIdentity& identity) {
            return select(global(local), identity);
          },
          sink);
    };
    stream_read<std::vector<OUTPUT>>(
        stream, [&](std::size_t index, MemberResult<std::vector<OUTPUT>>&& result) {
          Member& member = fleet_member_at(index);
          if (!result.ok()) {
            member.failure = std::move(result.failure);
          } else if (request_.json) {
            member.json_result = {{"outputs", output_array(*result.value, layout.action_int)}};
          } else {
            print_table(output_.out, table, output_.text, *result.value, member.shown_word);
          }
          print_json_through(member_of_[index]);
        });
  }

  std::optional<int> set(Fleet& fleet) {
    note_all("reading the device's identity");
    try {
      const Fleet::DecideActions decide = decide_actions();
      take_failures(fleet.set_outputs([&](std::size_t index, const DeviceIdentity& identity) {
        note(index, "checking the output IDs and actions");
        ActionMap actions = decide(index, identity);
        note(index, "switching the outputs");
        return actions;
      }));
    } catch (const SameDevice& same) {
      refuse_same_device(same, members_);
    }
    if (const std::optional<int> signal = fleet.stop_signal()) {
      return print_stop(*signal, /*confirming=*/false, members_, fleet_index_, request_.json,
                        output_);
    }
    return std::nullopt;
  }

  void info() {
    note_all("reading the device information");
    if (request_.json) {
      json_.emplace(output_.out);
    }
    const auto stream = [](Fleet& fleet, const auto&, const auto& sink) {
      fleet.stream_info(sink);
    };
    stream_read<nlohmann::ordered_json>(
        stream, [&](std::size_t index, MemberResult<nlohmann::ordered_json>&& result) {
          Member& member = fleet_member_at(index);
          if (!result.ok()) {
            member.failure = std::move(result.failure);
          } else if (request_.json) {
            member.json_result = {{"info", std::move(*result.value)}};
          } else {
            output_.out << '[' << member.shown_word << "]\n";
            try {
              print_info(output_.out, *result.value, output_.text);
            } catch (...) {
              member.failure = std::current_exception();
            }
          }
          print_json_through(member_of_[index]);
        });
  }

  // With --json streamed: the entries of the members up to `last`, those that had no fleet
  // member included, each then let go of.
  void print_json_through(std::size_t last) {
    if (!json_) {
      return;
    }
    for (; json_next_ <= last && json_next_ < members_.size(); ++json_next_) {
      Member& member = members_[json_next_];
      if (const std::optional<nlohmann::ordered_json> entry =
              json_entry(member, fleet_index_[json_next_].has_value())) {
        json_->add(*entry);
      }
      member.json_result = nullptr;
    }
  }

  // The entries with --json, then each failed member's lines; the exit status.
  int finish() {
    if (json_) {
      print_json_through(members_.size());
      json_->close();
    } else if (request_.json) {
      print_json_entries(members_, fleet_index_, output_.out);
    }
    output_.out << std::flush;

    int status = 0;
    for (const Member& member : members_) {
      for (const std::string& line : failure_lines(member)) {
        status = 1;
        // The word comes from the configuration file: its control characters are shown, not
        // sent.
        output_.err << visible_controls(member.shown_word + ": " + line) << '\n';
      }
      if (member.failure && request_.verbose >= 1) {
        print_trace(member.trace, member.failure, output_.err);
      }
    }
    output_.err << std::flush;
    return status;
  }

  const CommandRequest& request_;
  const RunOutput& output_;
  const LoadWords* loads_;  // the words on a target with loads, else null
  std::size_t parallel_;
  std::string prefix_;
  std::vector<Member> members_;
  std::vector<FleetMember> fleet_members_;
  std::vector<std::size_t> member_of_;                   // the group member of each fleet member
  std::vector<std::optional<std::size_t>> fleet_index_;  // and the other way round
  std::vector<const config::OutputSelection*> selection_of_;  // the plan's outputs of each
  std::optional<JsonArrayWriter> json_;  // get and info with --json: the entries as they come
  std::size_t json_next_ = 0;            // the first member whose entry is still to come
};

}  // namespace

int run_group(const config::Plan& plan, const CommandRequest& request, const Trace& trace,
              const PlanSteps& steps, const RunOutput& output, const LoadWords* loads) {
  return GroupRun(plan, request, trace, steps, output, loads).run();
}

}  // namespace kavlo::cli
