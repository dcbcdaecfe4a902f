/*
 * Switches the outputs of a set in steps. Every member is read once. Outputs that end off all go
 * in the first step. Outputs that end on are dealt out in batches of stagger_.batch, counted
 * across the members in their order, one batch per step, with the stagger's pause between steps.
 * Each step builds a fleet of only the members it touches, switches them (and with --wait confirms
 * them), and marks each output's outcome. A failed step or a caught SIGINT/SIGTERM ends the run
 * early, with a line that sorts every output by its outcome; otherwise the members' failures and
 * misses decide the exit status.
 */
#include "tool/staggered_set.hpp"

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "tool/arguments.hpp"
#include "tool/confirm.hpp"
#include "tool/json_output.hpp"
#include "tool/open_files.hpp"
#include "tool/value_text.hpp"

namespace kavlo::cli {

namespace {

// What became of one output of the run.
enum class Outcome { not_switched, switched, not_confirmed, under_way, failed };

// One output to switch: its runner, ID, action, zero-based step and outcome. Because outcome
// starts as not_switched, outputs of steps the run never reached are reported as not switched.
struct Target {
  std::size_t runner = 0;  // its member among those that run
  OutputId id = 0;
  ACTION action = ACTION::NOCHANGE;
  std::size_t step = 0;
  Outcome outcome = Outcome::not_switched;
};

// A member that runs: its fleet member, kept to be handed to each step's fleet.
struct Runner {
  // Points into plan.members, so the plan must outlive the run.
  const config::PlannedMember* planned = nullptr;
  FleetMember member{};
  // The failure of the reading in plan_steps or of the step that failed; any failure makes
  // finish() return 1.
  std::exception_ptr failure{};
  // The miss lines of a --wait step whose outputs did not all show their action; they are printed,
  // and they make the exit status 1.
  std::vector<std::string> misses{};
  std::vector<OUTPUT> readings{};  // --wait: the latest readings of its confirmed steps
};

// Whether an output that was read in `state` ends off once `action` has run.
bool ends_off(ACTION action, const JsonField& state) {
  // OFF and SHORT_ON count as ending off, and TOGGLE counts only when the reading taken before
  // switching shows "1". Every other action counts as ending on, and so it is staggered.
  return action == ACTION::OFF || action == ACTION::SHORT_ON ||
         (action == ACTION::TOGGLE && value_text(state) == "1");
}

// Matches on the text of each record's ID. Returns nullptr when the device reported no such
// output; the caller then passes an empty JsonField to ends_off.
const OUTPUT* record_of(const std::vector<OUTPUT>& records, OutputId id) {
  const std::string wanted = std::to_string(id);
  for (const OUTPUT& record : records) {
    if (value_text(record.ID) == wanted) {
      return &record;
    }
  }
  return nullptr;
}

// Used only for the stopped line; any other signal number is shown as "a signal".
const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

class StaggeredRun {
 public:
  // Chooses the members that run. Members that the named loads do not reach are left out entirely.
  // For a lone device, its noted steps go into the trace, and a planning failure is rethrown at
  // once. In a group, a failed member is kept in failed_words_ for the report and the others still
  // run. stagger_ binds *plan.stagger, so the plan must carry a stagger.
  StaggeredRun(const config::Plan& plan, const CommandRequest& request, Trace& trace,
               const PlanSteps& steps, const RunOutput& output, const LoadWords* loads)
      : plan_(plan),
        stagger_(*plan.stagger),
        request_(request),
        trace_(trace),
        output_(output),
        loads_(loads),
        parallel_(exchanges_within_open_files(plan.parallel)) {
    for (std::size_t i = 0; i < plan.members.size(); ++i) {
      const config::PlannedMember& planned = plan.members[i];
      if (loads_ != nullptr && !loads_->concerns(planned.outputs)) {
        continue;
      }
      if (!plan.group) {
        note_steps(trace_, steps.of(i));
        if (planned.failure) {
          std::rethrow_exception(planned.failure);
        }
      }
      if (planned.failure) {
        failed_words_.push_back({planned.shown_word, planned.failure});
        continue;
      }
      if (planned.repeat_of) {
        continue;  // one device that two words name runs once, under the first
      }
      // Warned once per runner here, although each step later builds its own fleet from the stored
      // member.
      warn_if_unverified(*planned.settings, output_.err);
      runners_.push_back(
          {.planned = &planned,
           .member = fleet_member(*planned.settings, request.verbose, output.err, output.audit)});
    }
  }

  // The done count passed to stopped is the number of steps that were sent. A signal in the pause
  // before step index 1 reports "after step 1"; a failure in step index 1 reports "after step 2".
  int run() {
    // Caught from the first reading to the end, pauses included, so that no signal finds the
    // default action between two steps.
    StopSignals stop({SIGINT, SIGTERM});
    plan_steps(stop);
    if (const std::optional<int> signal = stop.caught()) {
      return stopped(signal, 0);
    }
    // With steps_ at 0 (nothing to switch) the loop is skipped and finish() reports at once.
    for (std::size_t step = 0; step < steps_; ++step) {
      if (step > 0) {
        const auto until = std::chrono::steady_clock::now() + stagger_.pause;
        if (const std::optional<int> signal = stop.wait_until(until)) {
          return stopped(signal, step);
        }
      }
      // A step that failed ends the run even when no signal came; stopped() then returns 1.
      if (!run_step(step, stop)) {
        return stopped(stop.caught(), step + 1);
      }
      if (const std::optional<int> signal = stop.caught()) {
        return stopped(signal, step + 1);
      }
    }
    return finish();
  }

 private:
  // Lists 0 to n-1, so the reading fleet's results line up with runners_ by index.
  std::vector<std::size_t> all_runners() const {
    std::vector<std::size_t> indexes(runners_.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      indexes[i] = i;
    }
    return indexes;
  }

  // Copies each given runner's FleetMember in the given order, so index i of a fleet's results
  // belongs to runners[i].
  std::vector<FleetMember> fleet_members(const std::vector<std::size_t>& runners) const {
    std::vector<FleetMember> members;
    members.reserve(runners.size());
    for (const std::size_t runner : runners) {
      members.push_back(runners_[runner].member);
    }
    return members;
  }

  // Reads every member once and puts each output it switches in its step.
  void plan_steps(StopSignals& stop) {
    if (!plan_.group && !runners_.empty()) {
      trace_.note("set: reading the outputs before switching (" +
                  runners_.front().planned->settings->shown_url + ")");
    }
    Fleet fleet(fleet_members(all_runners()),
                {.parallel = parallel_, .stop_signals = {SIGINT, SIGTERM}, .watch = &stop});
    // Indexed like runners_, because the fleet was built from all_runners().
    const std::vector<MemberResult<DeviceStatus>> statuses = fleet.read_status();
    std::size_t staggered = 0;
    for (std::size_t runner = 0; runner < runners_.size(); ++runner) {
      Runner& member = runners_[runner];
      try {
        if (!statuses[runner].ok()) {
          std::rethrow_exception(statuses[runner].failure);
        }
        const DeviceStatus& status = *statuses[runner].value;
        const std::int64_t count = status.identity.NumOutputs;
        // Both sources fit the actions to this device's own number of outputs, read just above.
        const ActionMap actions = loads_ != nullptr
                                      ? loads_->actions(member.planned->outputs, count)
                                      : request_.set.actions(count);
        for (const auto& [id, action] : actions) {
          if (action == ACTION::NOCHANGE || action == ACTION::IGNORED) {
            continue;
          }
          const OUTPUT* record = record_of(status.outputs, id);
          Target target{.runner = runner, .id = id, .action = action};
          // For example, with batch 2 and actions ON, OFF, ON, ON in order: the ONs get steps 0,
          // 0, 1, the OFF keeps step 0, staggered ends at 3, and steps_ becomes (3 + 1) / 2 = 2.
          if (!ends_off(action, record != nullptr ? record->State : JsonField())) {
            target.step = staggered / stagger_.batch;
            ++staggered;
          }
          targets_.push_back(target);
        }
      } catch (...) {
        // Once a signal has been caught, even a lone device's failure is kept, so that run() can
        // report the stop instead of the failure.
        if (!plan_.group && !stop.caught()) {
          throw;  // nothing was sent: a lone device fails as its unstaggered set would
        }
        member.failure = std::current_exception();
      }
    }
    // Runs after every reading and before any step, so a throw here leaves run() with nothing
    // sent.
    refuse_same_serial_numbers(statuses);
    // If only off actions are planned, staggered stays 0, but one step is still needed to send
    // them.
    steps_ = targets_.empty()
                 ? 0
                 : std::max<std::size_t>(1, (staggered + stagger_.batch - 1) / stagger_.batch);
  }

  // Each step's fleet compares only that step's members, so two words that reach one device in
  // different steps would switch it twice: their serial numbers are compared first, before
  // anything is sent, as the unstaggered set refuses them.
  void refuse_same_serial_numbers(const std::vector<MemberResult<DeviceStatus>>& statuses) const {
    std::map<std::string, std::size_t, std::less<>> by_serial;
    for (std::size_t runner = 0; runner < runners_.size(); ++runner) {
      // Runners whose reading or planning failed are not compared; neither is an empty serial.
      if (!statuses[runner].ok() || runners_[runner].failure) {
        continue;
      }
      const std::string& serial = statuses[runner].value->identity.SerialNumber;
      if (serial.empty()) {
        continue;
      }
      // The first runner with a serial is kept, and the second one with the same serial throws,
      // naming both shown words.
      const auto [seen, added] = by_serial.try_emplace(serial, runner);
      if (added) {
        continue;
      }
      const config::PlannedMember& first = *runners_[seen->second].planned;
      const config::PlannedMember& second = *runners_[runner].planned;
      const SameDevice same(seen->second, runner, SameDevice::Evidence::serial_number, serial,
                            first.settings->shown_url, second.settings->shown_url);
      throw KavloException(first.shown_word + " and " + second.shown_word + " may be one device (" +
                           same.evidence_text() + "): nothing was switched");
    }
  }

  // The runners with outputs in `step`, in their order.
  std::vector<std::size_t> runners_of(std::size_t step) const {
    // plan_steps pushes each runner's targets together, so comparing with the last runner pushed
    // lists each runner once, in runners_ order.
    std::vector<std::size_t> runners;
    for (const Target& target : targets_) {
      if (target.step == step && (runners.empty() || runners.back() != target.runner)) {
        runners.push_back(target.runner);
      }
    }
    return runners;
  }

  ActionMap step_actions(std::size_t runner, std::size_t step) const {
    ActionMap actions;
    for (const Target& target : targets_) {
      if (target.step == step && target.runner == runner) {
        actions.set(target.id, target.action);
      }
    }
    return actions;
  }

  // The outcome of the runner's outputs in `step`, or only of output `id` when given.
  void mark(std::size_t runner, std::size_t step, Outcome outcome,
            std::optional<OutputId> id = std::nullopt) {
    // Without `id`, the mark covers every output of the runner in this step; with `id`, it covers
    // that output only.
    for (Target& target : targets_) {
      if (target.step == step && target.runner == runner && (!id || target.id == *id)) {
        target.outcome = outcome;
      }
    }
  }

  static Outcome outcome_of(const std::exception_ptr& failure, bool accepted) {
    // An accepted switch whose failure came afterwards is counted as not confirmed instead of
    // failed.
    if (accepted) {
      return Outcome::not_confirmed;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const Interrupted& interrupted) {
      // An interrupted request that was under way may have reached the device, so it is kept apart
      // from one that was never sent.
      return interrupted.under_way() ? Outcome::under_way : Outcome::not_switched;
    } catch (...) {
      return Outcome::failed;
    }
  }

  // Runs one step; whether every member of it was switched (and with --wait, confirmed).
  bool run_step(std::size_t step, StopSignals& stop) {
    const std::vector<std::size_t> runners = runners_of(step);
    // The fleet calls decide with its own index, which runners maps back to the runner; runners
    // lives until this method returns.
    const Fleet::DecideActions decide = [&](std::size_t index, const DeviceIdentity&) {
      return step_actions(runners[index], step);
    };
    if (!plan_.group) {
      trace_.note("set: switching step " + std::to_string(step + 1) + " of " +
                  std::to_string(steps_) + " (" + runners_.front().planned->settings->shown_url +
                  ")");
    }
    bool complete = true;
    try {
      if (request_.wait) {
        std::vector<ConfirmMember> waits;
        waits.reserve(runners.size());
        for (const std::size_t runner : runners) {
          // Each member waits within its own configured bound.
          waits.push_back(
              wait_member(runners_[runner].member, runners_[runner].planned->settings->wait_bound));
        }
        const std::vector<ConfirmResult> results =
            switch_and_confirm(waits, decide, wait_options(request_.set, parallel_, {}, &stop));
        for (std::size_t index = 0; index < results.size(); ++index) {
          Runner& member = runners_[runners[index]];
          const ConfirmResult& result = results[index];
          if (result.confirmed()) {
            mark(runners[index], step, Outcome::switched);
            // Kept across steps, so the JSON shows the readings of every confirmed step.
            member.readings.insert(member.readings.end(), result.readings.begin(),
                                   result.readings.end());
            continue;
          }
          complete = false;
          // The run stops after an incomplete step, so this overwrites nothing from an earlier
          // step.
          member.failure = result.failure;
          member.misses = miss_lines(result);
          if (result.failure) {
            mark(runners[index], step, outcome_of(result.failure, result.accepted));
            continue;
          }
          // Only the outputs that missed are unconfirmed; the others showed their action.
          mark(runners[index], step, Outcome::switched);
          member.readings.insert(member.readings.end(), result.readings.begin(),
                                 result.readings.end());
          for (const OutputMiss& miss : result.misses) {
            mark(runners[index], step, Outcome::not_confirmed, miss.id);
          }
        }
      } else {
        // Only this step's runners are in the fleet, with the same parallel_ cap as the reading
        // fleet.
        Fleet fleet(fleet_members(runners),
                    {.parallel = parallel_, .stop_signals = {SIGINT, SIGTERM}, .watch = &stop});
        const auto results = fleet.set_outputs(decide);
        for (std::size_t index = 0; index < results.size(); ++index) {
          if (results[index].ok()) {
            mark(runners[index], step, Outcome::switched);
            continue;
          }
          complete = false;
          runners_[runners[index]].failure = results[index].failure;
          // Without --wait nothing was accepted, so outcome_of gets false.
          mark(runners[index], step, outcome_of(results[index].failure, false));
        }
      }
    } catch (const SameDevice& same) {
      // Nothing of this step was sent; the earlier steps stand.
      complete = false;
      // Printed by print_failures with ": the rest was not switched". This step's outputs keep
      // not_switched.
      same_device_ = same.first_url() + " and " + same.second_url() +
                     (same.evidence() == SameDevice::Evidence::address ? " are one device ("
                                                                       : " may be one device (") +
                     same.evidence_text() + ")";
    }
    return complete;
  }

  // For example, the shown word plug and ID 3 give "plug 3".
  std::string output_word(const Target& target) const {
    return runners_[target.runner].planned->shown_word + " " + std::to_string(target.id);
  }

  // The failed members' lines, in the plan's order.
  void print_failures() const {
    // Members that failed in planning come first, then the runners in plan order; only a group
    // prefixes lines with the member's word.
    for (const auto& [word, failure] : failed_words_) {
      output_.err << visible_controls(word + ": " + failure_line(failure)) << '\n';
    }
    const std::string lone_prefix;
    for (const Runner& member : runners_) {
      const std::string prefix = plan_.group ? member.planned->shown_word + ": " : lone_prefix;
      if (member.failure) {
        output_.err << visible_controls(prefix + failure_line(member.failure)) << '\n';
      }
      for (const std::string& line : member.misses) {
        output_.err << visible_controls(prefix + line) << '\n';
      }
    }
    if (!same_device_.empty()) {
      output_.err << visible_controls(same_device_ + ": the rest was not switched") << '\n';
    }
  }

  void print_json() const {
    if (!request_.json) {
      return;
    }
    if (!plan_.group) {
      // A lone device prints JSON only with --wait: the readings of its one runner. Without
      // --wait, or when nothing ran, it prints nothing.
      if (request_.wait && !runners_.empty()) {
        output_.out << json_line(output_array(runners_.front().readings, request_.get.action_int));
      }
      return;
    }
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    std::size_t next_runner = 0;
    std::size_t next_failed = 0;
    // failed_words_ and runners_ both follow plan order, so one pass over plan.members merges
    // them. Members that repeat another or that the loads do not reach get no entry.
    for (const config::PlannedMember& planned : plan_.members) {
      if (next_failed < failed_words_.size() &&
          failed_words_[next_failed].first == planned.shown_word && planned.failure) {
        nlohmann::ordered_json entry =
            member_entry(planned.shown_word, planned.group, planned.shown_word, false);
        entry["error"] = failure_line(failed_words_[next_failed].second);
        add_failure_kind(entry, failed_words_[next_failed].second);
        entries.push_back(std::move(entry));
        ++next_failed;
        continue;
      }
      // runners_ keeps plan order, so the next runner is either this member or a later one.
      if (next_runner >= runners_.size() || runners_[next_runner].planned != &planned) {
        continue;
      }
      const Runner& member = runners_[next_runner++];
      // A runner with no outputs to switch has no targets, so stopped_early is false for it and it
      // counts as ok.
      const bool ok = !member.failure && member.misses.empty() && !stopped_early(next_runner - 1);
      nlohmann::ordered_json entry =
          member_entry(planned.shown_word, planned.group, planned.settings->shown_url, ok);
      if (request_.wait && !member.failure) {
        entry["outputs"] = output_array(member.readings, request_.get.action_int);
      }
      std::string error;
      if (member.failure) {
        error = failure_line(member.failure);
      }
      for (const std::string& line : member.misses) {
        error += (error.empty() ? "" : "\n") + line;
      }
      // Reached when the member has no failure and no misses but some of its outputs are not
      // marked switched.
      if (error.empty() && !ok) {
        error = "not every output was switched";
      }
      if (!error.empty()) {
        entry["error"] = error;
        // Without a failure or a miss, the run stopped before the member's last step.
        if (member.failure) {
          add_failure_kind(entry, member.failure);
        } else {
          add_failure_kind(
              entry, member.misses.empty() ? FailureKind::interrupted : FailureKind::unconfirmed,
              0);
        }
      }
      entries.push_back(std::move(entry));
    }
    output_.out << json_line(entries);
  }

  bool stopped_early(std::size_t runner) const {
    // True when any of the runner's outputs was not switched, whatever the reason; print_json
    // reads it only to decide ok.
    for (const Target& target : targets_) {
      if (target.runner == runner && target.outcome != Outcome::switched) {
        return true;
      }
    }
    return false;
  }

  // The report of a run that ended before its last step, after `done` steps had run.
  int stopped(std::optional<int> signal, std::size_t done) {
    // JSON is flushed to out before the failure lines go to err.
    print_json();
    output_.out << std::flush;
    print_failures();
    struct List {
      Outcome outcome;
      const char* words;
      std::string names;
    };
    // The lists are printed in this fixed order, and only the ones that have outputs. For example:
    // "kavlo: stopped by SIGINT after step 1 of 3: switched plug 1; not switched plug 2, plug 3".
    std::vector<List> lists = {{Outcome::switched, "switched", {}},
                               {Outcome::not_confirmed, "not confirmed", {}},
                               {Outcome::under_way, "under way", {}},
                               {Outcome::failed, "failed", {}},
                               {Outcome::not_switched, "not switched", {}}};
    for (const Target& target : targets_) {
      for (List& list : lists) {
        if (list.outcome == target.outcome) {
          list.names += (list.names.empty() ? "" : ", ") + output_word(target);
        }
      }
    }
    std::string line = "kavlo: stopped";
    if (signal) {
      line += std::string(" by ") + signal_name(*signal);
    }
    line += " after step " + std::to_string(done) + " of " + std::to_string(steps_);
    std::string lists_text;
    for (const List& list : lists) {
      if (!list.names.empty()) {
        lists_text +=
            (lists_text.empty() ? ": " : "; ") + std::string(list.words) + " " + list.names;
      }
    }
    output_.err << visible_controls(line +
                                    (lists_text.empty() ? ": nothing to switch" : lists_text))
                << '\n'
                << std::flush;
    // A signal gives 128 plus its number, so SIGINT (2) gives 130; a failed step with no signal
    // gives 1.
    return signal ? 128 + *signal : 1;
  }

  int finish() {
    print_json();
    output_.out << std::flush;
    print_failures();
    output_.err << std::flush;
    // Misses count as failures too, although every other output of that member was switched.
    bool failed = !failed_words_.empty();
    for (const Runner& member : runners_) {
      failed = failed || member.failure || !member.misses.empty();
    }
    return failed ? 1 : 0;
  }

  const config::Plan& plan_;
  const config::Stagger& stagger_;
  const CommandRequest& request_;
  Trace& trace_;
  const RunOutput& output_;
  const LoadWords* loads_;
  // Capped once by the open-file limit and shared by every fleet of the run.
  std::size_t parallel_;
  std::vector<Runner> runners_;
  std::vector<std::pair<std::string, std::exception_ptr>> failed_words_;
  std::vector<Target> targets_;  // in the target's order
  // Zero when there is nothing to switch; otherwise at least 1.
  std::size_t steps_ = 0;
  // Empty unless a step met a SameDevice; print_failures then adds its line.
  std::string same_device_;
};

}  // namespace

// Can throw before anything is sent: the constructor for a lone device's planning failure, and
// run() for a lone device's failed reading or for two members with one serial number.
int run_staggered(const config::Plan& plan, const CommandRequest& request, Trace& trace,
                  const PlanSteps& steps, const RunOutput& output, const LoadWords* loads) {
  return StaggeredRun(plan, request, trace, steps, output, loads).run();
}

}  // namespace kavlo::cli
