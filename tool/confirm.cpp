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

// The record of `id` in a reading; a device may list its outputs in any order.
const OUTPUT* record_of(const std::vector<OUTPUT>& records, OutputId id) {
  for (const OUTPUT& record : records) {
    if (record.ID && record.ID->is_number() && *record.ID == id) {
      return &record;
    }
  }
  return nullptr;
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

}  // namespace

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
        const OUTPUT* record = record_of(before, id);
        const std::optional<bool> state = record ? state_of(*record) : std::nullopt;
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

Confirmation::Confirmation(std::vector<Expectation> expected, SteadyTime switched)
    : switched_(switched) {
  watches_.reserve(expected.size());
  for (Expectation& expectation : expected) {
    watches_.push_back({.expected = expectation});
  }
}

void Confirmation::observe(const std::vector<OUTPUT>& records, SteadyTime requested) {
  for (Watch& watch : watches_) {
    if (const OUTPUT* record = record_of(records, watch.expected.id)) {
      watch.last = *record;
      if (!watch.confirmed) {
        observe_one(watch, *record, requested);
      }
    }
  }
}

void Confirmation::observe_one(Watch& watch, const OUTPUT& record, SteadyTime requested) const {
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
  watch.confirmed = watch.pulse_seen || (length && requested - switched_ >= *length);
}

bool Confirmation::confirmed() const {
  return std::all_of(watches_.begin(), watches_.end(),
                     [](const Watch& watch) { return watch.confirmed; });
}

std::vector<std::string> Confirmation::misses(const std::string& bound) const {
  std::vector<std::string> lines;
  for (const Watch& watch : watches_) {
    if (watch.confirmed) {
      continue;
    }
    const std::string output = "Output " + std::to_string(watch.expected.id);
    const std::string tail =
        " after " + bound + " s (asked " + std::string(action_name(watch.expected.action)) + ")";
    const std::optional<bool> state = watch.last ? state_of(*watch.last) : std::nullopt;
    if (!state) {
      lines.push_back(output + " shows no State" + tail);
    } else if (*state != watch.expected.ends_on) {
      lines.push_back(output + " is still " + (*state ? "on" : "off") + tail);
    } else {
      lines.push_back(output + " shows no pulse" + tail);
    }
  }
  return lines;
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
                                           const MemberNote& note) {
  const auto step = [&note](std::size_t index, const std::string& what) {
    if (note) {
      note(index, what);
    }
  };
  std::vector<WaitResult> results(members.size());
  std::vector<std::size_t> running;  // members without a failure yet
  for (std::size_t index = 0; index < members.size(); ++index) {
    running.push_back(index);
  }
  const auto keep_running = [&] {
    std::erase_if(running, [&](std::size_t index) { return results[index].failure != nullptr; });
  };

  std::vector<std::vector<OUTPUT>> before(members.size());
  if (asks_toggle(id_and_action)) {
    for (const std::size_t index : running) {
      step(index, "reading the outputs before switching");
    }
    Fleet fleet(fleet_members(members, running), {.parallel = parallel});
    auto statuses = fleet.read_status();
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      if (statuses[k].ok()) {
        before[running[k]] = std::move(statuses[k].value->outputs);
      } else {
        results[running[k]].failure = statuses[k].failure;
      }
    }
    keep_running();
  }

  std::vector<std::vector<Expectation>> expected(members.size());
  for (const std::size_t index : running) {
    step(index, "reading the device's identity");
  }
  const SteadyTime sent = std::chrono::steady_clock::now();
  Fleet fleet(fleet_members(members, running), {.parallel = parallel});
  const auto replies = fleet.set_outputs([&](std::size_t k, const DeviceIdentity& identity) {
    const std::size_t index = running[k];
    step(index, "checking the output IDs and actions");
    ActionMap actions = get_output_actions(id_and_action, identity.NumOutputs);
    expected[index] = expectations(actions, before[index]);
    step(index, "switching the outputs");
    return actions;
  });
  const SteadyTime switched = std::chrono::steady_clock::now();

  std::vector<std::optional<Confirmation>> confirmations(members.size());
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const std::size_t index = running[k];
    if (!replies[k].ok()) {
      results[index].failure = replies[k].failure;
      continue;
    }
    step(index, "confirming the outputs");
    Confirmation& confirmation = confirmations[index].emplace(expected[index], switched);
    try {
      confirmation.observe(status_outputs(*replies[k].value), sent);
    } catch (const std::exception&) {
      // A reply that is no status document is no reading; the polls will tell.
    }
  }
  keep_running();

  const auto deadline = [&](std::size_t index) { return switched + members[index].bound.duration; };
  std::vector<std::size_t> pending;
  for (const std::size_t index : running) {
    if (!confirmations[index]->confirmed()) {
      pending.push_back(index);
    }
  }
  milliseconds interval = first_poll_interval;
  SteadyTime last_poll = switched;
  while (!pending.empty()) {
    SteadyTime wake = last_poll + interval;
    for (const std::size_t index : pending) {
      wake = std::min(wake, deadline(index));
    }
    std::this_thread::sleep_until(wake);

    const SteadyTime requested = std::chrono::steady_clock::now();
    Fleet poll(fleet_members(members, pending), {.parallel = parallel});
    auto statuses = poll.read_status();
    last_poll = std::chrono::steady_clock::now();
    std::vector<std::size_t> still_pending;
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      const std::size_t index = pending[k];
      if (!statuses[k].ok()) {
        results[index].failure = statuses[k].failure;
        continue;
      }
      Confirmation& confirmation = *confirmations[index];
      confirmation.observe(statuses[k].value->outputs, requested);
      if (!confirmation.confirmed() && requested < deadline(index)) {
        still_pending.push_back(index);
      }
    }
    pending = std::move(still_pending);
    interval = std::min(interval * 3 / 2, last_poll_interval);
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
