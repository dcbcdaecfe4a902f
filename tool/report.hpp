#pragma once

// How the tool reports a failure: one line with its message, and with -v a trace of the steps
// that led to it and the failures it was raised from.

#include <exception>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "config/plan.hpp"

namespace kavlo::cli {

/// What the tool was doing, step by step, so that a failure's trace can say where it arose.
class Trace {
 public:
  void note(std::string step) { steps_.push_back(std::move(step)); }
  [[nodiscard]] const std::vector<std::string>& steps() const noexcept { return steps_; }

 private:
  std::vector<std::string> steps_;
};

/// The steps noted while each member of a plan was resolved, for the traces of their runs.
class PlanSteps {
 public:
  /// The note that records them, for config::plan_target; it must not outlive this.
  [[nodiscard]] config::PlanNote recorder() {
    return [this](std::size_t member, std::string step) {
      if (steps_.size() <= member) {
        steps_.resize(member + 1);
      }
      steps_[member].push_back(std::move(step));
    };
  }
  /// The steps of member `member`, in order.
  [[nodiscard]] const std::vector<std::string>& of(std::size_t member) const {
    static const std::vector<std::string> none;
    return member < steps_.size() ? steps_[member] : none;
  }

 private:
  std::vector<std::vector<std::string>> steps_;
};

/// The line a failure is reported with: a family error's message unchanged, and so a
/// configuration fault of a file, a setting, a group, a load or a section's kind; any other
/// failure's after
/// "Internal error:  ".
[[nodiscard]] std::string failure_line(const std::exception_ptr& failure);

/// The -vv log of exchanges: one line per exchange on `file` (method, URL without its password,
/// status, reply size, time).
[[nodiscard]] std::function<void(const ExchangeRecord&)> exchange_log(std::ostream& file);

/// Prints the trace of `failure` on `file`: the steps that led to it, then its kind and message
/// and those of each failure it was raised from.
void print_trace(const Trace& trace, const std::exception_ptr& failure, std::ostream& file);

}  // namespace kavlo::cli
