#include "confirm.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "arguments.hpp"

namespace kavlo::cli {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds first_poll_interval{100};
constexpr milliseconds last_poll_interval{1000};

bool is_pulse(ACTION action) {
  return action == ACTION::SHORT_OFF || action == ACTION::SHORT_ON;
}

// A device's timer may end a pulse a little before its "Delay" has passed: a reading falls
// certainly inside a pulse only when its reply came this much before the earliest end.
constexpr milliseconds pulse_end_slack{100};

// What a reading holds of one output: its record, or none, or two or more (`twice`), which leave
// the output's state unknown. A device may list its outputs in any order.
struct Found {
  const OUTPUT* record = nullptr;
  bool twice = false;
};

Found find_record(const std::vector<OUTPUT>& records, OutputId id) {
  Found found;
  for (const OUTPUT& record : records) {
    if (record.ID && record.ID->is_number() && *record.ID == id) {
      if (found.record) {
        return {.record = nullptr, .twice = true};
      }
      found.record = &record;
    }
  }
  return found;
}

// A pulse's length: the output's "Delay", a number of seconds, when it is one.
std::optional<std::chrono::duration<double>> pulse_length(const OUTPUT& record) {
  if (!record.Delay || !record.Delay->is_number()) {
    return std::nullopt;
  }
  const double seconds = record.Delay->get<double>();
  if (!(seconds >= 0)) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(seconds);
}

std::vector<FleetMember> fleet_members(const std::vector<WaitMember>& members,
                                       const std::vector<std::size_t>& chosen) {
  std::vector<FleetMember> fleet;
  fleet.reserve(chosen.size());
  for (const std::size_t index : chosen) {
    fleet.push_back(members[index].member);
  }
  return fleet;
}

// Whether a stop signal ended this failure's job.
bool interrupted(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

// "Stopped by SIGTERM", in the words of the fleet's own stop.
std::string stopped_by(int signal) {
  return Interrupted(signal, /*switching=*/false, /*under_way=*/false).what();
}

std::string outputs_text(const std::vector<OutputId>& ids) {
  std::string text = ids.size() == 1 ? "output " : "outputs ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  }
  return text;
}

}  // namespace

StoppedUnconfirmed::StoppedUnconfirmed(int signal, const std::vector<OutputId>& outputs)
    : KavloException(stopped_by(signal) + " after the device accepted the switch: " +
                     outputs_text(outputs) + " not confirmed") {}

std::optional<bool> state_of(const OUTPUT& record) {
  if (!record.State || !record.State->is_number()) {
    return std::nullopt;
  }
  if (*record.State == 1) {
    return true;
  }
  if (*record.State == 0) {
    return false;
  }
  return std::nullopt;
}

std::vector<Expectation> expectations(const ActionMap& actions, const std::vector<OUTPUT>& before) {
  std::vector<Expectation> expected;
  for (const auto& [id, action] : actions) {
    switch (action) {
      case ACTION::ON:
      case ACTION::SHORT_OFF:
        expected.push_back({.id = id, .action = action, .ends_on = true});
        break;
      case ACTION::OFF:
      case ACTION::SHORT_ON:
        expected.push_back({.id = id, .action = action, .ends_on = false});
        break;
      case ACTION::TOGGLE: {
        const Found found = find_record(before, id);
        if (found.twice) {
          throw KavloException("Output " + std::to_string(id) +
                               " is listed twice: no State to toggle from");
        }
        const std::optional<bool> state = found.record ? state_of(*found.record) : std::nullopt;
        if (!state) {
          throw KavloException("Output " + std::to_string(id) + " has no State to toggle from");
        }
        expected.push_back({.id = id, .action = action, .ends_on = !*state});
        break;
      }
      case ACTION::NOCHANGE:
      case ACTION::IGNORED:
        break;
    }
  }
  return expected;
}

bool asks_toggle(const std::vector<std::string>& id_and_action) {
  for (std::size_t i = 1; i < id_and_action.size(); i += 2) {
    try {
      if (str2action(id_and_action[i]) == ACTION::TOGGLE) {
        return true;
      }
    } catch (const InvalidAction&) {
      // Reported where the words are checked, after the device's identity is read.
    }
  }
  return false;
}

Confirmation::Confirmation(const std::vector<Expectation>& expected, SteadyTime sent,
                           SteadyTime switched)
    : sent_(sent), switched_(switched) {
  watches_.reserve(expected.size());
  for (const Expectation& expectation : expected) {
    watches_.push_back({.expected = expectation});
  }
}

void Confirmation::observe(const std::vector<OUTPUT>& records, ReadingTime time) {
  if (time.requested < switched_) {
    return;
  }
  for (Watch& watch : watches_) {
    const Found found = find_record(records, watch.expected.id);
    if (found.twice) {
      watch.last.reset();
      watch.listed_twice = true;
    } else if (found.record) {
      watch.last = *found.record;
      watch.listed_twice = false;
      if (!watch.confirmed && !watch.refuted) {
        observe_one(watch, *found.record, time);
      }
    }
  }
}

void Confirmation::observe_one(Watch& watch, const OUTPUT& record, ReadingTime time) const {
  const std::optional<bool> state = state_of(record);
  if (!state) {
    return;
  }
  const Expectation& expected = watch.expected;
  if (!is_pulse(expected.action)) {
    watch.confirmed = *state == expected.ends_on;
    return;
  }
  // A reading from before the pulse began may show the very state the pulse ends in; only the
  // pulse seen running, or enough time since the switch, rules that reading out.
  if (record.Action != expected.action) {
    return;
  }
  if (*state != expected.ends_on) {
    watch.pulse_seen = true;
    return;
  }
  const auto length = pulse_length(record);
  if (length && time.received + pulse_end_slack < sent_ + *length) {
    // The pulse had begun and not yet ended, yet the output shows the state it had before: the
    // device took the action, its relay didn't move.
    watch.refuted = true;
    return;
  }
  watch.confirmed = watch.pulse_seen || (length && time.requested - switched_ >= *length);
}

bool Confirmation::confirmed() const {
  return std::all_of(watches_.begin(), watches_.end(),
                     [](const Watch& watch) { return watch.confirmed; });
}

bool Confirmation::settled() const {
  return std::all_of(watches_.begin(), watches_.end(),
                     [](const Watch& watch) { return watch.confirmed || watch.refuted; });
}

std::vector<std::string> Confirmation::misses(const std::string& bound) const {
  std::vector<std::string> lines;
  for (const Watch& watch : watches_) {
    if (watch.confirmed) {
      continue;
    }
    const std::string output = "Output " + std::to_string(watch.expected.id);
    const std::string asked = " (asked " + std::string(action_name(watch.expected.action)) + ")";
    if (watch.refuted) {
      lines.push_back(output + " stayed " + (watch.expected.ends_on ? "on" : "off") +
                      " during its pulse" + asked);
      continue;
    }
    const std::string tail = " after " + bound + " s" + asked;
    const std::optional<bool> state = watch.last ? state_of(*watch.last) : std::nullopt;
    if (watch.listed_twice) {
      lines.push_back(output + " is listed twice" + tail);
    } else if (!state) {
      lines.push_back(output + " shows no State" + tail);
    } else if (*state != watch.expected.ends_on) {
      lines.push_back(output + " is still " + (*state ? "on" : "off") + tail);
    } else {
      lines.push_back(output + " shows no pulse" + tail);
    }
  }
  return lines;
}

std::vector<OutputId> Confirmation::unconfirmed() const {
  std::vector<OutputId> ids;
  for (const Watch& watch : watches_) {
    if (!watch.confirmed) {
      ids.push_back(watch.expected.id);
    }
  }
  return ids;
}

std::vector<OUTPUT> Confirmation::readings() const {
  std::vector<OUTPUT> records;
  for (const Watch& watch : watches_) {
    if (watch.last) {
      records.push_back(*watch.last);
    }
  }
  return records;
}

std::vector<WaitResult> switch_and_confirm(const std::vector<WaitMember>& members,
                                           std::size_t parallel,
                                           const std::vector<std::string>& id_and_action,
                                           const MemberNote& note, StopSignals* stop) {
  const auto step = [&note](std::size_t index, const std::string& what) {
    if (note) {
      note(index, what);
    }
  };
  const FleetOptions options{
      .parallel = parallel,
      .stop_signals = stop ? stop->signals() : std::vector<int>{},
      .watch = stop,
  };
  const auto stopped = [stop]() { return stop ? stop->caught() : std::nullopt; };
  std::vector<WaitResult> results(members.size());
  std::vector<std::size_t> running;  // members without a failure yet
  for (std::size_t index = 0; index < members.size(); ++index) {
    running.push_back(index);
  }
  const auto keep_running = [&] {
    std::erase_if(running, [&](std::size_t index) { return results[index].failure != nullptr; });
  };
  // Before anything was switched: every member not failed by itself is not switched.
  const auto none_switched = [&](int signal) {
    for (WaitResult& result : results) {
      if (!result.failure || interrupted(result.failure)) {
        result.failure =
            std::make_exception_ptr(Interrupted(signal, /*switching=*/true, /*under_way=*/false));
      }
    }
    return results;
  };

  std::vector<std::vector<OUTPUT>> before(members.size());
  if (asks_toggle(id_and_action)) {
    for (const std::size_t index : running) {
      step(index, "reading the outputs before switching");
    }
    Fleet fleet(fleet_members(members, running), options);
    auto statuses = fleet.read_status();
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      if (statuses[k].ok()) {
        before[running[k]] = std::move(statuses[k].value->outputs);
      } else {
        results[running[k]].failure = statuses[k].failure;
      }
    }
    if (const std::optional<int> signal = stopped()) {
      return none_switched(*signal);
    }
    keep_running();
  }

  std::vector<std::vector<Expectation>> expected(members.size());
  std::vector<SteadyTime> sent(members.size());
  for (const std::size_t index : running) {
    step(index, "reading the device's identity");
  }
  Fleet fleet(fleet_members(members, running), options);
  const auto replies = fleet.set_outputs([&](std::size_t k, const DeviceIdentity& identity) {
    const std::size_t index = running[k];
    step(index, "checking the output IDs and actions");
    ActionMap actions = get_output_actions(id_and_action, identity.NumOutputs);
    expected[index] = expectations(actions, before[index]);
    step(index, "switching the outputs");
    sent[index] = std::chrono::steady_clock::now();
    return actions;
  });
  const SteadyTime switched = std::chrono::steady_clock::now();

  // The reply to the control document is left unread: a device's word that it switched is no
  // reading of its relays.
  std::vector<std::optional<Confirmation>> confirmations(members.size());
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const std::size_t index = running[k];
    if (!replies[k].ok()) {
      results[index].failure = replies[k].failure;
      continue;
    }
    results[index].accepted = true;
    step(index, "confirming the outputs");
    confirmations[index].emplace(expected[index], sent[index], switched);
  }
  keep_running();

  const auto deadline = [&](std::size_t index) { return switched + members[index].bound.duration; };
  std::vector<std::size_t> pending;
  for (const std::size_t index : running) {
    if (!confirmations[index]->settled()) {
      pending.push_back(index);
    }
  }
  // Each reading is due at the interval after the last one ended, or at the earliest bound when
  // sooner; a member whose bound passed while its reading was under way is read no more. A stop
  // signal ends the wait or the readings under way, and no reading follows it.
  milliseconds interval = first_poll_interval;
  SteadyTime due = switched + interval;
  std::optional<int> signal = stopped();
  while (!pending.empty() && !signal) {
    for (const std::size_t index : pending) {
      due = std::min(due, deadline(index));
    }
    if (stop) {
      signal = stop->wait_until(due);
      if (signal) {
        break;
      }
    } else {
      std::this_thread::sleep_until(due);
    }

    const SteadyTime requested = std::chrono::steady_clock::now();
    Fleet poll(fleet_members(members, pending), options);
    auto statuses = poll.read_status();
    const SteadyTime received = std::chrono::steady_clock::now();
    signal = stopped();
    std::vector<std::size_t> still_pending;
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      const std::size_t index = pending[k];
      if (!statuses[k].ok()) {
        if (signal && interrupted(statuses[k].failure)) {
          still_pending.push_back(index);  // its reading cut short: neither read nor failed
        } else {
          results[index].failure = statuses[k].failure;
        }
        continue;
      }
      Confirmation& confirmation = *confirmations[index];
      confirmation.observe(statuses[k].value->outputs,
                           {.requested = requested, .received = received});
      if (!confirmation.settled() && received < deadline(index)) {
        still_pending.push_back(index);
      }
    }
    pending = std::move(still_pending);
    interval = std::min(interval * 3 / 2, last_poll_interval);
    due = received + interval;
  }
  if (signal) {
    for (const std::size_t index : pending) {
      results[index].failure =
          std::make_exception_ptr(StoppedUnconfirmed(*signal, confirmations[index]->unconfirmed()));
    }
  }

  for (std::size_t index = 0; index < members.size(); ++index) {
    if (results[index].failure || !confirmations[index]) {
      continue;
    }
    results[index].readings = confirmations[index]->readings();
    results[index].misses = confirmations[index]->misses(members[index].bound.text);
  }
  return results;
}

}  // namespace kavlo::cli
