#include "kavlo/confirm.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "confirmation.hpp"

namespace kavlo {

namespace {

using detail::Confirmation;
using detail::Expectation;
using detail::SteadyTime;
using std::chrono::milliseconds;

constexpr milliseconds first_poll_interval{100};
constexpr milliseconds last_poll_interval{1000};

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

// "10", "0.5", "0.25": a bound in seconds, without trailing zeros.
std::string seconds_text(milliseconds duration) {
  const long long total = std::max<long long>(duration.count(), 0);
  std::string text = std::to_string(total / 1000);
  if (const long long fraction = total % 1000; fraction != 0) {
    std::string digits = std::to_string(fraction + 1000).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.' + digits;
  }
  return text;
}

std::vector<FleetMember> fleet_members(const std::vector<ConfirmMember>& members) {
  std::vector<FleetMember> fleet;
  fleet.reserve(members.size());
  for (const ConfirmMember& member : members) {
    fleet.push_back(member.member);
  }
  return fleet;
}

}  // namespace

StoppedUnconfirmed::StoppedUnconfirmed(int signal, const std::vector<OutputId>& outputs)
    : KavloException(stopped_by(signal) + " after the device accepted the switch: " +
                     outputs_text(outputs) + " not confirmed") {}

std::vector<ConfirmResult> switch_and_confirm(const std::vector<ConfirmMember>& members,
                                              const Fleet::DecideActions& decide,
                                              const ConfirmOptions& options) {
  const auto step = [&options](std::size_t index, ConfirmStep what) {
    if (options.on_step) {
      options.on_step(index, what);
    }
  };
  StopSignals* const stop = options.stop;
  const auto stopped = [stop]() { return stop ? stop->caught() : std::nullopt; };
  // One fleet from the first reading to the last: each member's TLS context and session serve
  // all of its exchanges.
  Fleet fleet(fleet_members(members),
              {
                  .parallel = options.parallel,
                  .stop_signals = stop ? stop->signals() : std::vector<int>{},
                  .watch = stop,
              });
  std::vector<ConfirmResult> results(members.size());
  std::vector<std::size_t> running;  // members without a failure yet
  for (std::size_t index = 0; index < members.size(); ++index) {
    running.push_back(index);
  }
  const auto keep_running = [&] {
    std::erase_if(running, [&](std::size_t index) { return results[index].failure != nullptr; });
  };
  // Before anything was switched: every member not failed by itself is not switched.
  const auto none_switched = [&](int signal) {
    for (ConfirmResult& result : results) {
      if (!result.failure || interrupted(result.failure)) {
        result.failure =
            std::make_exception_ptr(Interrupted(signal, /*switching=*/true, /*under_way=*/false));
      }
    }
    return results;
  };

  std::vector<std::vector<OUTPUT>> before(members.size());
  if (options.read_before) {
    for (const std::size_t index : running) {
      step(index, ConfirmStep::reading_before);
    }
    auto statuses = fleet.read_status(running);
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
    step(index, ConfirmStep::reading_identity);
  }
  const auto replies = fleet.set_outputs(
      [&](std::size_t index, const DeviceIdentity& identity) {
        step(index, ConfirmStep::deciding);
        ActionMap actions = decide(index, identity);
        expected[index] = detail::expectations(actions, before[index]);
        step(index, ConfirmStep::switching);
        sent[index] = std::chrono::steady_clock::now();
        return actions;
      },
      running);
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
    step(index, ConfirmStep::confirming);
    confirmations[index].emplace(expected[index], sent[index], switched);
  }
  keep_running();

  const auto deadline = [&](std::size_t index) { return switched + members[index].bound; };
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
    auto statuses = fleet.read_status(pending);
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
    const ConfirmMember& member = members[index];
    results[index].readings = confirmations[index]->readings();
    results[index].misses = confirmations[index]->output_misses(
        member.bound_text.empty() ? seconds_text(member.bound) : member.bound_text);
  }
  return results;
}

}  // namespace kavlo
