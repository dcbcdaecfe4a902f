/*
 * Builds kavlo-exporter's command-line grammar as a table of options, each with its value's
 * placeholder, its help line and a rule that checks the value and writes it into an
 * ExporterOptions owned by the caller. Every rule captures that object by reference, so parsing
 * fills it only while it is alive. The same grammar is read by the parser and by the help
 * formatter. parse_listen and parse_count turn text into checked values and throw UsageError.
 * refusals words every word the parser rejects as an unknown option.
 */
#include "exporter/option_table.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavlo::exporter {

namespace {

// "ADDR:PORT", the address in brackets when it is an IPv6 literal.
void parse_listen(const std::string& value, ExporterOptions& options) {
  // The last colon splits host from port, because an IPv6 literal such as "[::1]:9750" has colons
  // inside its address.
  const std::size_t colon = value.rfind(':');
  // Refuses text with no colon, an empty host (":9750") and an empty port ("localhost:").
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
    throw UsageError("invalid value for --listen: expected ADDR:PORT");
  }
  std::string host = value.substr(0, colon);
  // Brackets are stripped only as a pair, so "[::1]" becomes "::1". An unbracketed "::1:80" still
  // splits at its last colon into host "::1" and port "80".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port_text(value.data() + colon + 1, value.size() - colon - 1);
  int port = -1;
  // from_chars takes neither a sign nor spaces, and it must use up the whole port text, so "80x"
  // and "+80" are refused. Port 0 passes, and the help text gives it as picking a free port.
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    throw UsageError("invalid value for --listen: expected a port from 0 to 65535");
  }
  // Nothing is written until host and port have both passed their checks, so a refused value
  // leaves the earlier listen settings in place.
  options.listen_host = std::move(host);
  options.listen_port = port;
}

std::size_t parse_count(const std::string& option, const std::string& text) {
  std::size_t count = 0;
  // For an unsigned type, from_chars refuses "-1" outright instead of wrapping it. "0" parses but
  // fails the range check of 1 to 1024.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size() || count < 1 || count > 1024) {
    throw UsageError("invalid value for " + option + ": expected a whole number from 1 to 1024");
  }
  return count;
}

}  // namespace

// Rules that take only the value are used where the error message need not name the option. Rules
// that also take the option name pass it into their UsageError. Flags have an empty placeholder.
cmdline::Grammar option_table(ExporterOptions& options) {
  using Value = const std::string&;
  cmdline::Grammar grammar;
  grammar.program = {
      .prog = "kavlo-exporter",
      .usage = "Usage: kavlo-exporter [options]",
      .description =
          "Serves the figures of Kavlo devices to Prometheus: GET /probe?target=NAME "
          "reads the device section, group or load NAME of the configuration file and "
          "answers in the Prometheus text format; /metrics has the exporter's own "
          "figures.",
      .groups = {
          {.heading = "Options",
           .options = {
               {{"--listen"},
                "ADDR:PORT",
                "where to listen (default 127.0.0.1:9750; port 0 picks a free port)",
                [&options](Value value) { parse_listen(value, options); }},
               {{"--config"},
                "FILE",
                "the configuration file (default: $KAVLO_CONFIG)",
                [&options](Value value) { options.config = value; }},
               {{"--allow-url-targets"},
                "",
                "also probe http and https URLs, with credentials from their host's own "
                "section only",
                [&options](Value) { options.allow_url_targets = true; }},
               {{"--max-probes"},
                "N",
                "probes under way at once, 1 to 1024 (default 16); more get status 503",
                [&options](Value option, Value value) {
                  options.max_probes = parse_count(option, value);
                }},
               {{"--scrape-timeout"},
                "S",
                "the scrape timeout when a request names none (default 10); Prometheus sends "
                "X-Prometheus-Scrape-Timeout-Seconds",
                [&options](Value option, Value value) {
                  // Converts the value with parse_seconds from options.cpp, which yields whole
                  // milliseconds.
                  options.scrape_timeout = parse_seconds(option, value);
                }},
               {{"--timeout-offset"},
                "S",
                "answer this long before the scrape times out (default 0.5, at most half the "
                "timeout)",
                [&options](Value option, Value value) {
                  options.timeout_offset = parse_seconds(option, value);
                }},
               {{"--address-file"},
                "FILE",
                "write the address listened on to FILE once listening; a regular file appears "
                "whole, a device or FIFO is written as it is",
                [&options](Value value) { options.address_file = value; }},
               {{"--stop-after"},
                "S",
                "stop by itself after S seconds",
                [&options](Value option, Value value) {
                  options.stop_after = parse_seconds(option, value);
                }},
               {{"--quiet"},
                "",
                "no log line for each device that a probe could not read, nor for an "
                "output that a load names and its device lacks",
                [&options](Value) { options.quiet = true; }},
               {{"-h", "--help"}, "", "this help", [&options](Value) { options.help = true; }},
               {{"--version"}, "", "the version", [&options](Value) { options.version = true; }},
           }}}};
  // The grammar is returned by value, but its lambdas still point at `options`.
  return grammar;
}

cmdline::Refusals refusals() {
  // All three kinds of refusal share this wording.
  const auto unknown = [](const std::string& name) { return "unknown option " + name; };
  return {
      .not_an_option =
          [unknown](const std::string& word) { return unknown(word.substr(0, word.find('='))); },
      .unknown_option = unknown,
      .takes_no_value = unknown,
  };
}

}  // namespace kavlo::exporter
