#pragma once

// The tool's three commands. Each runs against a device made with write credentials and no
// identity read yet, prints its result on `out`, and lets every failure pass to the driver.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <kavlo/kavlo.hpp>

#include "tool/arguments.hpp"

namespace kavlo::cli {

/// Tells the driver what a command is about to do, so that a failure's trace can say where it
/// arose.
using StepNote = std::function<void(std::string)>;

/// How a command prints the texts that the device sent (names, values, member names).
enum class DeviceText {
  as_sent,           ///< byte for byte, for files, pipes and scripts
  visible_controls,  ///< control characters other than tab escaped, for a terminal
};

/// What `get` reads and how it lays out the table.
struct GetRequest {
  std::vector<std::string> id = {"ALL"};  ///< ID words
  std::string delim = "\t";               ///< between the cells of a row
  bool no_header = false;                 ///< leave out the line of column names
  bool action_int = false;                ///< actions as their codes, not their names
};

/// Prints the state table of `records`: a header line unless `no_header`, then a row per record.
/// A non-empty `device` adds a first column, "device", holding it on every row.
void print_table(std::ostream& out, const GetRequest& args, DeviceText text,
                 const std::vector<OUTPUT>& records, const std::string& device = {});

/// Prints the device information: each member's name, then its members' names and values.
/// Throws DocumentError for a member that is not an object, after its name has been printed.
void print_info(std::ostream& out, const nlohmann::ordered_json& info, DeviceText text);

/// The records of the outputs that the ID words request, in their order: two read exchanges, the
/// identity's, then the outputs'.
[[nodiscard]] std::vector<OUTPUT> read_outputs(JsonDevice& device,
                                               const std::vector<std::string>& id,
                                               const StepNote& note = {});

/// Prints the state table of the requested outputs: two read exchanges, all records collected
/// before anything is printed.
void command_get(JsonDevice& device, const GetRequest& args, std::ostream& out,
                 DeviceText text = DeviceText::as_sent, const StepNote& note = {});

/// Applies the actions of the ID ACTION words: one read exchange, then one control exchange.
/// Prints nothing.
void command_set(JsonDevice& device, const SetRequest& request, const StepNote& note = {});

/// command_set for the ID ACTION words as typed.
void command_set(JsonDevice& device, const std::vector<std::string>& id_and_action,
                 const StepNote& note = {});

/// Prints the device information: one read exchange. A member whose value is not an object fails
/// after its name has been printed.
void command_info(JsonDevice& device, std::ostream& out, DeviceText text = DeviceText::as_sent,
                  const StepNote& note = {});

}  // namespace kavlo::cli
