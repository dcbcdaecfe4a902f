/*
 * Turns the argument list into a CommandLine. parse_command_line fills a fresh TableRecord through
 * the option table's rules. It then runs the checks that span several options, in the order
 * join_fault_details, check_devices, check_tls, and each throws UsageError at the first conflict.
 * help_text builds the same table over a throwaway record, only to format its text. The version
 * text comes from KAVLO_SIM_VERSION, which the build has to define.
 */
#include "sim/options.hpp"

#include <optional>
#include <string>

#include "cmdline/help_formatter.hpp"
#include "cmdline/parser.hpp"
#include "sim/errors.hpp"
#include "sim/option_table.hpp"

#ifndef KAVLO_SIM_VERSION
#error "KAVLO_SIM_VERSION must be defined by the build"
#endif

namespace kavlo::sim {

namespace {

// The checks across options, once the whole line is read.
struct Checks {
  TableRecord& record;

  Options& options() { return record.command_line.options; }

  // Every requirement is checked before anything is copied, so an error leaves the fault as
  // parsed. value_or keeps the fault's own drip interval and huge size when those options were not
  // given.
  void join_fault_details() {
    const FaultDetails& details = record.details;
    std::optional<Fault>& fault = options().fault;
    const bool is_status = fault && fault->kind == FaultKind::status;
    if (details.body && !is_status) {
      throw UsageError("--fault-body needs --fault status:CODE");
    }
    if (details.content_type && !is_status) {
      throw UsageError("--fault-content-type needs --fault status:CODE");
    }
    if (details.method && !fault) {
      throw UsageError("--fault-method needs --fault");
    }
    if (!options().fault_devices.empty() && !fault) {
      throw UsageError("--fault-devices needs --fault");
    }
    if (details.drip_interval && !(fault && fault->kind == FaultKind::drip)) {
      throw UsageError("--drip-interval needs --fault drip");
    }
    if (details.huge_size && !(fault && fault->kind == FaultKind::huge)) {
      throw UsageError("--huge-size needs --fault huge");
    }
    if (!fault) {
      return;
    }
    fault->body = details.body;
    fault->content_type = details.content_type;
    fault->method = details.method;
    fault->drip_interval = details.drip_interval.value_or(fault->drip_interval);
    fault->huge_size = details.huge_size.value_or(fault->huge_size);
  }

  void check_devices() {
    const Options& o = options();
    for (const DeviceRange& range : o.fault_devices) {
      if (range.last > o.devices) {
        throw UsageError("--fault-devices names device " + std::to_string(range.last) +
                         ", but there are only " + std::to_string(o.devices));
      }
    }
    // The set is ordered, so rbegin is the largest ID: --stuck-outputs 9 with --outputs 8 is
    // refused.
    if (!o.stuck_outputs.empty() && *o.stuck_outputs.rbegin() > o.outputs) {
      throw UsageError("--stuck-outputs names output " + std::to_string(*o.stuck_outputs.rbegin()) +
                       ", but there are only " + std::to_string(o.outputs));
    }
    const std::size_t first_port = o.listen_port();
    // With a first port of 0 the check is skipped. Otherwise, port 65530 with --devices 10 would
    // need ports up to 65539 and is refused, while --devices 6 ends exactly at 65535.
    if (first_port != 0 && first_port + o.devices - 1 > 65535) {
      throw UsageError("--devices " + std::to_string(o.devices) + " from port " +
                       std::to_string(first_port) + " goes past port 65535");
    }
  }

  void check_tls() {
    const Options& o = options();
    if (o.cert.has_value() != o.key.has_value()) {
      throw UsageError("--cert and --key go together");
    }
    if (o.cert && !o.tls) {
      throw UsageError("--cert and --key need --tls");
    }
    if (o.ca_out && !o.tls) {
      throw UsageError("--ca-out needs --tls");
    }
    if (o.ca_out && o.cert) {
      throw UsageError("--ca-out writes the generated certificate authority: not with --cert");
    }
  }
};

}  // namespace

CommandLine parse_command_line(std::span<const std::string> args) {
  TableRecord record;
  // When parse_exact returns false, the command line is returned as the rules left it, with none
  // of the checks below.
  if (!cmdline::parse_exact(option_table(record).program, args)) {
    return record.command_line;
  }
  Checks checks{record};
  checks.join_fault_details();
  checks.check_devices();
  checks.check_tls();
  return record.command_line;
}

std::string version_text() {
  return "kavlo-sim (version " KAVLO_SIM_VERSION ")\n";
}

std::string help_text(std::size_t width) {
  TableRecord record;
  const cmdline::Grammar grammar = option_table(record);
  return cmdline::HelpFormatter(grammar, width).help(grammar.program);
}

}  // namespace kavlo::sim
