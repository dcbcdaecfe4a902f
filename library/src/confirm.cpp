#include "kavlo/confirm.hpp"

#include <algorithm>
#include <optional>
#include <string>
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

// The members' failure messages and misses as a record tells them.
std::string unconfirmed_text(const ConfirmResult& result, const std::vector<std::string>& misses) {
  if (result.failure) {
    try {
      std::rethrow_exception(result.failure);
    } catch (const std::exception& error) {
      return error.what();
    } catch (...) {
      return "unknown failure";
    }
  }
  std::string text;
  for (const std::string& miss : misses) {
    text += (text.empty() ? "" : "; ") + miss;
  }
  return text;
}

}  // namespace

StoppedUnconfirmed::StoppedUnconfirmed(int signal, const std::vector<OutputId>& outputs)
    : KavloException(stopped_by(signal) + " after the device accepted the switch: " +
                     outputs_text(outputs) + " not confirmed") {}

namespace {

// One run of switch_and_confirm, step by step: the readings before, the switch, the readings
// until each member is settled or its bound has passed, and the results.
class ConfirmRun {
 public:
  ConfirmRun(const std::vector<ConfirmMember>& members, const ConfirmOptions& options)
      : members_(members),
        options_(options),
        // One fleet from the first reading to the last: each member's TLS context and session
        // serve all of its exchanges.
        records_(members.size()),
        fleet_(fleet_members(members),
               {
                   .parallel = options.parallel,
                   .stop_signals = options.stop ? options.stop->signals() : std::vector<int>{},
                   .watch = options.stop,
               }),
        results_(members.size()),
        before_(members.size()),
        expected_(members.size()),
        sent_(members.size()),
        confirmations_(members.size()) {
    for (std::size_t index = 0; index < members.size(); ++index) {
      running_.push_back(index);
    }
  }

  std::vector<ConfirmResult> run(const Fleet::DecideActions& decide) {
    if (options_.read_before) {
      read_before();
      if (const std::optional<int> signal = stopped()) {
        return none_switched(*signal);
      }
      keep_running();
    }
    switch_members(decide);
    keep_running();
    read_until_settled();
    std::vector<ConfirmResult> results = finish();
    record_outcomes(results);
    return results;
  }

 private:
  // The fleet's members, each control record held back until the member's outcome is known, so
  // that its one record tells whether the outputs were seen switched.
  std::vector<FleetMember> fleet_members(const std::vector<ConfirmMember>& members) {
    std::vector<FleetMember> fleet;
    fleet.reserve(members.size());
    for (std::size_t index = 0; index < members.size(); ++index) {
      FleetMember member = members[index].member;
      if (member.options.on_control) {
        member.options.on_control = [this, index](const ControlRecord& record) {
          records_[index] = record;
        };
      }
      fleet.push_back(std::move(member));
    }
    return fleet;
  }

  void record_outcomes(const std::vector<ConfirmResult>& results) const {
    for (std::size_t index = 0; index < results.size(); ++index) {
      if (!records_[index]) {
        continue;
      }
      ControlRecord record = *records_[index];
      if (record.outcome == ControlOutcome::accepted) {
        const ConfirmResult& result = results[index];
        record.time = std::chrono::system_clock::now();
        record.outcome =
            result.confirmed() ? ControlOutcome::confirmed : ControlOutcome::unconfirmed;
        std::vector<std::string> misses;
        for (const OutputMiss& miss : result.misses) {
          misses.push_back(miss.message);
        }
        record.message = result.confirmed() ? std::string() : unconfirmed_text(result, misses);
      }
      try {
        members_[index].member.options.on_control(record);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the record is the caller's, not the run's
      }
    }
  }

  void step(std::size_t index, ConfirmStep what) const {
    if (options_.on_step) {
      options_.on_step(index, what);
    }
  }

  [[nodiscard]] std::optional<int> stopped() const {
    return options_.stop ? options_.stop->caught() : std::nullopt;
  }

  void keep_running() {
    std::erase_if(running_, [&](std::size_t index) { return results_[index].failure != nullptr; });
  }

  // Before anything was switched: every member not failed by itself is not switched.
  std::vector<ConfirmResult> none_switched(int signal) {
    for (ConfirmResult& result : results_) {
      if (!result.failure || interrupted(result.failure)) {
        result.failure =
            std::make_exception_ptr(Interrupted(signal, /*switching=*/true, /*under_way=*/false));
      }
    }
    return std::move(results_);
  }

  void read_before() {
    for (const std::size_t index : running_) {
      step(index, ConfirmStep::reading_before);
    }
    auto statuses = fleet_.read_status(running_);
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      if (statuses[k].ok()) {
        before_[running_[k]] = std::move(statuses[k].value->outputs);
      } else {
        results_[running_[k]].failure = statuses[k].failure;
      }
    }
  }

  void switch_members(const Fleet::DecideActions& decide) {
    for (const std::size_t index : running_) {
      step(index, ConfirmStep::reading_identity);
    }
    const auto replies = fleet_.set_outputs(
        [&](std::size_t index, const DeviceIdentity& identity) {
          step(index, ConfirmStep::deciding);
          ActionMap actions = decide(index, identity);
          expected_[index] = detail::expectations(actions, before_[index]);
          step(index, ConfirmStep::switching);
          sent_[index] = std::chrono::steady_clock::now();
          return actions;
        },
        running_);
    switched_ = std::chrono::steady_clock::now();

    // The reply to the control document is left unread: a device's word that it switched is no
    // reading of its relays.
    for (std::size_t k = 0; k < replies.size(); ++k) {
      const std::size_t index = running_[k];
      if (!replies[k].ok()) {
        results_[index].failure = replies[k].failure;
        continue;
      }
      results_[index].accepted = true;
      step(index, ConfirmStep::confirming);
      confirmations_[index].emplace(expected_[index], sent_[index], switched_);
    }
  }

  [[nodiscard]] SteadyTime deadline(std::size_t index) const {
    return switched_ + members_[index].bound;
  }

  // Each reading is due at the interval after the last one ended, or at the earliest bound when
  // sooner; a member whose bound passed while its reading was under way is read no more. A stop
  // signal ends the wait or the readings under way, and no reading follows it.
  void read_until_settled() {
    std::vector<std::size_t> pending;
    for (const std::size_t index : running_) {
      if (!confirmations_[index]->settled()) {
        pending.push_back(index);
      }
    }
    milliseconds interval = first_poll_interval;
    SteadyTime due = switched_ + interval;
    std::optional<int> signal = stopped();
    while (!pending.empty() && !signal) {
      for (const std::size_t index : pending) {
        due = std::min(due, deadline(index));
      }
      if (options_.stop) {
        signal = options_.stop->wait_until(due);
        if (signal) {
          break;
        }
      } else {
        std::this_thread::sleep_until(due);
      }
      const SteadyTime received = read_pending(pending, signal);
      interval = std::min(interval * 3 / 2, last_poll_interval);
      due = received + interval;
    }
    if (signal) {
      for (const std::size_t index : pending) {
        results_[index].failure = std::make_exception_ptr(
            StoppedUnconfirmed(*signal, confirmations_[index]->unconfirmed()));
      }
    }
  }

  // One reading of the pending members; those still unsettled stay pending. Returns when the
  // reading ended, and sets `signal` when a stop came during it.
  SteadyTime read_pending(std::vector<std::size_t>& pending, std::optional<int>& signal) {
    const SteadyTime requested = std::chrono::steady_clock::now();
    auto statuses = fleet_.read_status(pending);
    const SteadyTime received = std::chrono::steady_clock::now();
    signal = stopped();
    std::vector<std::size_t> still_pending;
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      const std::size_t index = pending[k];
      if (!statuses[k].ok()) {
        if (signal && interrupted(statuses[k].failure)) {
          still_pending.push_back(index);  // its reading cut short: neither read nor failed
        } else {
          results_[index].failure = statuses[k].failure;
        }
        continue;
      }
      Confirmation& confirmation = *confirmations_[index];
      confirmation.observe(statuses[k].value->outputs,
                           {.requested = requested, .received = received});
      if (!confirmation.settled() && received < deadline(index)) {
        still_pending.push_back(index);
      }
    }
    pending = std::move(still_pending);
    return received;
  }

  std::vector<ConfirmResult> finish() {
    for (std::size_t index = 0; index < members_.size(); ++index) {
      if (results_[index].failure || !confirmations_[index]) {
        continue;
      }
      const ConfirmMember& member = members_[index];
      results_[index].readings = confirmations_[index]->readings();
      results_[index].misses = confirmations_[index]->output_misses(
          member.bound_text.empty() ? seconds_text(member.bound) : member.bound_text);
    }
    return std::move(results_);
  }

  const std::vector<ConfirmMember>& members_;
  const ConfirmOptions& options_;
  std::vector<std::optional<ControlRecord>> records_;  // each member's, once its document went
  Fleet fleet_;
  std::vector<ConfirmResult> results_;
  std::vector<std::size_t> running_;  // members without a failure yet
  std::vector<std::vector<OUTPUT>> before_;
  std::vector<std::vector<Expectation>> expected_;
  std::vector<SteadyTime> sent_;
  SteadyTime switched_{};
  std::vector<std::optional<Confirmation>> confirmations_;
};

}  // namespace

std::vector<ConfirmResult> switch_and_confirm(const std::vector<ConfirmMember>& members,
                                              const Fleet::DecideActions& decide,
                                              const ConfirmOptions& options) {
  return ConfirmRun(members, options).run(decide);
}

}  // namespace kavlo
