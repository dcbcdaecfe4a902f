#pragma once

// What a run asks of its devices, read once from the command line: the command, its words and
// how its results are printed. The commands, the confirmation and the JSON output each take the
// part they need, never the whole command line.

#include <string>

#include "tool/arguments.hpp"
#include "tool/commands.hpp"
#include "tool/options.hpp"

namespace kavlo::cli {

struct CommandRequest {
  std::string target;  ///< the device, group or load, as typed
  Command command = Command::get;
  GetRequest get;        ///< get: the ID words and the table's layout
  SetRequest set;        ///< set: the ID ACTION words, their actions read
  bool wait = false;     ///< set --wait
  bool force = false;    ///< set --force: protected outputs are switched too
  bool dry_run = false;  ///< set --dry-run: read and show, send nothing
  bool json = false;     ///< --json
  int verbose = 0;       ///< -v: traces; -vv: the exchanges too
};

/// The request of the command line `args`. Reads the action words but reports nothing: their
/// faults come out where the words are checked against each device.
[[nodiscard]] CommandRequest command_request(const Options& args);

}  // namespace kavlo::cli
