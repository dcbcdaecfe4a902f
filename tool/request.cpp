/*
 * Fills the request that the commands read from the parsed command line, copying it field by
 * field.
 */
#include "tool/request.hpp"

namespace kavlo::cli {

CommandRequest command_request(const Options& args) {
  // The ID ACTION words are read into a SetRequest only when the command is set; get and info get
  // an empty SetRequest.
  return {
      .target = args.device,
      .command = args.func,
      .get = {.id = args.id,
              .delim = args.delim,
              .no_header = args.no_header,
              .action_int = args.action_int},
      .set = args.func == Command::set ? SetRequest(args.id_and_action) : SetRequest(),
      .wait = args.wait,
      .force = args.force,
      .dry_run = args.dry_run,
      .json = args.json,
      .verbose = args.verbose,
  };
}

}  // namespace kavlo::cli
