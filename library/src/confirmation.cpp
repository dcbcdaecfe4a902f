#include "confirmation.hpp"

#include <algorithm>
#include <utility>

#include "kavlo/exceptions.hpp"

namespace kavlo::detail {

namespace {

using std::chrono::milliseconds;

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

std::vector<OutputMiss> Confirmation::output_misses(const std::string& bound) const {
  std::vector<OutputMiss> misses;
  for (const Watch& watch : watches_) {
    if (watch.confirmed) {
      continue;
    }
    const std::string output = "Output " + std::to_string(watch.expected.id);
    const std::string asked = " (asked " + std::string(action_name(watch.expected.action)) + ")";
    const auto miss = [&](OutputMiss::Reason reason, const std::string& message) {
      misses.push_back({.id = watch.expected.id,
                        .asked = watch.expected.action,
                        .reason = reason,
                        .message = message});
    };
    if (watch.refuted) {
      miss(OutputMiss::Reason::stuck, output + " stayed " +
                                          (watch.expected.ends_on ? "on" : "off") +
                                          " during its pulse" + asked);
      continue;
    }
    const std::string tail = " after " + bound + " s" + asked;
    const std::optional<bool> state = watch.last ? state_of(*watch.last) : std::nullopt;
    if (watch.listed_twice) {
      miss(OutputMiss::Reason::listed_twice, output + " is listed twice" + tail);
    } else if (!state) {
      miss(OutputMiss::Reason::no_state, output + " shows no State" + tail);
    } else if (*state != watch.expected.ends_on) {
      miss(OutputMiss::Reason::still, output + " is still " + (*state ? "on" : "off") + tail);
    } else {
      miss(OutputMiss::Reason::no_pulse, output + " shows no pulse" + tail);
    }
  }
  return misses;
}

std::vector<std::string> Confirmation::misses(const std::string& bound) const {
  std::vector<std::string> lines;
  for (OutputMiss& miss : output_misses(bound)) {
    lines.push_back(std::move(miss.message));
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

}  // namespace kavlo::detail
