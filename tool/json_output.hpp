#pragma once

// The tool's results as JSON for scripts: output records with the device's member names, and
// the entries of a group run. Numbers stay exactly as the device sent them.

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

namespace kavlo::cli {

/// One output record as an object with the device's member names, in the order ID, Name, State,
/// Action, Delay, Current, PowerFactor, Load, Energy; a member the device left out or sent as null
/// is left out. `Action` is the action's name, or its code when `action_int`.
[[nodiscard]] nlohmann::ordered_json output_object(const OUTPUT& record, bool action_int);

/// An array of output_object, in the records' order.
[[nodiscard]] nlohmann::ordered_json output_array(const std::vector<OUTPUT>& records,
                                                  bool action_int);

/// The start of a group member's entry: {"device": device, "group": group, "url": url, "ok": ok},
/// without "group" when it is empty (no group brought the member in).
[[nodiscard]] nlohmann::ordered_json member_entry(const std::string& device,
                                                  const std::string& group, const std::string& url,
                                                  bool ok);

/// Adds what a failed member's entry holds after "error": "kind", the word of `kind`, and
/// "http_status" when the device answered with `http_status`, a status other than 200 (0: none).
void add_failure_kind(nlohmann::ordered_json& entry, FailureKind kind, int http_status);

/// add_failure_kind for a member that `failure` ended: its kind and status.
void add_failure_kind(nlohmann::ordered_json& entry, const std::exception_ptr& failure);

/// The printed text of `value`: compact JSON on one line, numbers as the device wrote them (those
/// with a fraction or an exponent as the table shows them), then a line break.
[[nodiscard]] std::string json_line(const nlohmann::ordered_json& value);

/// Writes an array to `out` one element at a time, as the elements become known, in the very text
/// json_line gives the whole array, so that no element has to wait in memory for the others.
class JsonArrayWriter {
 public:
  explicit JsonArrayWriter(std::ostream& out) : out_(out) {}

  void add(const nlohmann::ordered_json& element);
  /// Ends the array and its line; nothing may be added after.
  void close();

 private:
  std::ostream& out_;
  bool started_ = false;
};

}  // namespace kavlo::cli
