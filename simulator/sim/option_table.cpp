/*
 * Builds kavlo-sim's command-line grammar: groups of options, each with its flags, metavar, help
 * text and a rule that checks the value and stores it in a TableRecord. The helpers in the
 * anonymous namespace parse whole numbers, seconds and lists of IDs, and all of them report a bad
 * value through bad_value, which throws UsageError naming the option, the value and what was
 * expected. Most rules write straight into the record's Options, while the fault-detail rules
 * write into its FaultDetails, which are checked against --fault only once the whole line is read.
 * The rules capture references into the record, so the record has to outlive every use of the
 * grammar.
 */
#include "sim/option_table.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "sim/errors.hpp"
#include "sim/users.hpp"

namespace kavlo::sim {

namespace {

// Upper bound for every option parsed by seconds(); a larger value is refused, as are zero,
// negatives and non-finite values.
constexpr double max_seconds = 1e9;
// Upper bound for --huge-size, which its error message gives as 2^40 bytes.
constexpr std::uint64_t max_huge_size = 1ULL << 40U;

// Never returns, and every caller relies on it throwing: code after a call runs only for a good
// value. The message quotes the value as given, for example: invalid value for --port: '70000'
// (expected a whole number from 0 to 65535).
[[noreturn]] void bad_value(std::string_view option, std::string_view value,
                            std::string_view expected) {
  throw UsageError("invalid value for " + std::string(option) + ": '" + std::string(value) + "' (" +
                   std::string(expected) + ")");
}

// Parses the whole of value as a decimal number within [low, high]. from_chars takes no sign,
// leading space or prefix, so '-1', ' 5' and '+5' fail. end must reach the end of value, so '12ab'
// fails too. A number too large for 64 bits fails with result_out_of_range instead of wrapping.
std::uint64_t whole_number(std::string_view option, std::string_view value, std::uint64_t low,
                           std::uint64_t high, std::string_view expected) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || error != std::errc{} || end != value.data() + value.size() || number < low ||
      number > high) {
    bad_value(option, value, expected);
  }
  return number;
}

// Parses a decimal number of seconds, with fractions allowed, such as 0.5 or 1e-3. from_chars
// accepts 'inf' and 'nan', which the isfinite check then refuses. 0 and negatives fail the lower
// bound, so every duration it returns is strictly positive.
std::chrono::duration<double> seconds(std::string_view option, std::string_view value) {
  double number = 0.0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || error != std::errc{} || end != value.data() + value.size() ||
      !std::isfinite(number) || number <= 0.0 || number > max_seconds) {
    bad_value(option, value, "expected a number of seconds above 0, such as 0.5");
  }
  return std::chrono::duration<double>(number);
}

// "2,5-7": numbers and ranges of them, from 1 to `max`.
std::vector<DeviceRange> number_ranges(std::string_view option, std::string_view value,
                                       std::size_t max, std::string_view expected) {
  std::vector<DeviceRange> ranges;
  std::string_view rest = value;
  // Each pass takes the text up to the next comma. For '2,5-7' the first item is '2', with no
  // dash, giving {2, 2}. Because '2' is shorter than the rest, rest drops '2,', and the next item
  // '5-7' gives {5, 7}. That item is the whole of rest, so {{2,2},{5,7}} is returned. Ranges stay
  // in the order written, with overlaps and repeats kept.
  for (;;) {
    const std::string_view item = rest.substr(0, rest.find(','));
    const std::size_t dash = item.find('-');
    // Checks one bound. Empty text, anything after the digits, 0 or a value above max makes the
    // whole option invalid, and the error quotes the whole value rather than this item. So '2,,3',
    // a trailing comma, '5-' and '-5' all fail on an empty number, and '2-3-4' fails because '3-4'
    // has text after its digits.
    const auto number = [&](std::string_view text) {
      std::size_t n = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || error != std::errc{} || end != text.data() + text.size() || n < 1 ||
          n > max) {
        bad_value(option, value, expected);
      }
      return n;
    };
    const std::size_t first = number(item.substr(0, dash));
    const std::size_t last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
    // A range must not run backwards: '7-5' is refused, while '5-5' is just the number 5.
    if (last < first) {
      bad_value(option, value, expected);
    }
    ranges.push_back({first, last});
    // The item reaches the end of rest only when no comma follows it, so it is the last one.
    // Otherwise the item and its comma are dropped from rest.
    if (item.size() == rest.size()) {
      return ranges;
    }
    rest.remove_prefix(item.size() + 1);
  }
}

// Device numbers are only bounded from 1 to max_devices here. Whether they stay within --devices
// is checked once the whole line is read, in Checks::check_devices.
std::vector<DeviceRange> device_ranges(std::string_view option, std::string_view value) {
  return number_ranges(option, value, max_devices,
                       "expected device numbers and ranges such as 2,5-7");
}

// Expands the ranges into single IDs, and the set drops repeats and overlaps, so '2,1-3' gives {1,
// 2, 3}. Whether the IDs stay within --outputs is checked later, in check_devices.
std::set<int> output_ids(std::string_view option, std::string_view value) {
  std::set<int> ids;
  for (const DeviceRange& range :
       number_ranges(option, value, max_outputs, "expected output IDs and ranges such as 2,5-7")) {
    for (std::size_t id = range.first; id <= range.last; ++id) {
      ids.insert(static_cast<int>(id));
    }
  }
  return ids;
}

}  // namespace

// o, details and mode alias parts of record, and each rule captures one of them by reference. Each
// rule runs once for every occurrence of its option, so a repeated option overwrites the earlier
// value. The exceptions are --user and --users-file, which append, and --fault, which refuses a
// second occurrence.
cmdline::Grammar option_table(TableRecord& record) {
  Options& o = record.command_line.options;
  FaultDetails& details = record.details;
  CommandLine::Mode& mode = record.command_line.mode;
  cmdline::Grammar grammar;
  // The same grammar drives both parsing and help_text, so the description, headings, notes and
  // per-option help below are the text that help_text formats.
  grammar.program = {
      .prog = "kavlo-sim",
      .usage = "Usage: kavlo-sim [OPTION]...",
      .description = R"(Stand in for a Kavlo networked power-socket device: serve its JSON status
document (GET) and apply control documents (POST) at one URL, over HTTP or
HTTPS, with HTTP Basic credentials.

Once it is ready to serve, kavlo-sim prints its device URL on standard output
(one URL a line with --devices). It stops on SIGINT or SIGTERM, or by itself
after --stop-after, with exit status 0. A usage error ends it with status 2,
any other failure with status 1, a journal that can't be written included.
Every option takes its value as the next argument or after '=' (--port=0).)",
      .groups = {
          {.heading = "Listening",
           .options =
               {
                   {{"--listen"},
                    "ADDR",
                    "address to listen on (default 127.0.0.1)",
                    [&o](std::string_view option, std::string_view value) {
                      // Only an empty value is refused; this rule does not check whether the
                      // address or host name resolves.
                      if (value.empty()) {
                        bad_value(option, value, "expected an address or host name");
                      }
                      o.listen = value;
                    }},
                   {{"--port"},
                    "N",
                    "port to listen on, 0 for any free one (default 8080, "
                    "or 8443 with --tls); with --devices N, the first of N "
                    "consecutive ports, or 0 for N free ones",
                    [&o](std::string_view option, std::string_view value) {
                      // whole_number first bounds the value to 0..65535, so narrowing it to
                      // uint16_t never truncates. A 0 is kept as given.
                      o.port = static_cast<std::uint16_t>(whole_number(
                          option, value, 0, 65535, "expected a whole number from 0 to 65535"));
                    }},
                   {{"--path"},
                    "PATH",
                    "path of the device URL (default /kavlo.json): letters, "
                    "digits, / and -._~!$&'()*+,;=:@",
                    [&o](std::string_view option, std::string_view value) {
                      // A path without the leading slash, such as 'kavlo.json', is refused before
                      // its characters are looked at.
                      if (!value.starts_with('/')) {
                        bad_value(option, value, "it must start with /");
                      }
                      // What a URL's path may hold as it is, so that every client can ask
                      // for it.
                      constexpr std::string_view allowed =
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                          "-._~!$&'()*+,;=:@/";
                      // The percent sign is not allowed, so a path can't carry escapes: '/a b'
                      // fails on the space and '/a%20b' fails on the percent sign.
                      if (value.find_first_not_of(allowed) != std::string_view::npos) {
                        bad_value(
                            option, value,
                            "only letters, digits, / and -._~!$&'()*+,;=:@ may stand in a path");
                      }
                      o.path = value;
                    }},
                   {{"--url-file"},
                    "FILE",
                    "once ready, also write the device URL to FILE (one a "
                    "line with --devices); a regular file appears whole "
                    "(written beside it, then renamed), a device or FIFO "
                    "is written as it is",
                    [&o](std::string_view, std::string_view value) {
                      // Taken as given; the file is neither opened nor checked while parsing.
                      o.url_file = std::filesystem::path(value);
                    }},
                   {{"--stop-after"},
                    "SECONDS",
                    "stop by itself after SECONDS (fractions allowed)",
                    [&o](std::string_view option, std::string_view value) {
                      // Same rules as every seconds option: above 0 and at most max_seconds.
                      o.stop_after = seconds(option, value);
                    }},
                   {{"--send-timeout"},
                    "SECONDS",
                    "close a connection whose client takes none of a "
                    "reply for SECONDS (default 5)",
                    [&o](std::string_view option, std::string_view value) {
                      o.send_timeout = seconds(option, value);
                    }},
               }},
          {.heading = "Device",
           .options =
               {
                   {{"--devices"},
                    "N",
                    "run N independent devices, 1 to 10000 (default 1), "
                    "each on a port of its own",
                    [&o](std::string_view option, std::string_view value) {
                      // Bounded to 1..max_devices. With a nonzero first port, check_devices also
                      // refuses a count that runs the ports past 65535.
                      o.devices = whole_number(option, value, 1, max_devices,
                                               "expected a whole number from 1 to 10000");
                    }},
                   {{"--outputs"},
                    "N",
                    "number of outputs, 0 to 1000 (default 8), IDs 1 to N",
                    [&o](std::string_view option, std::string_view value) {
                      // 0 is allowed, giving a device with no outputs; any --stuck-outputs ID is
                      // then out of range in check_devices.
                      o.outputs = static_cast<int>(whole_number(
                          option, value, 0, max_outputs, "expected a whole number from 0 to 1000"));
                    }},
                   {{"--name"},
                    "TEXT",
                    "the \"DeviceName\" (default kavlo-sim)",
                    [&o](std::string_view, std::string_view value) { o.name = value; }},
                   {{"--serial"},
                    "TEXT",
                    "the \"SerialNumber\" (default KS-0000001); with "
                    "--devices, its trailing number counts up from device "
                    "to device (one without gets -1, -2, ...)",
                    [&o](std::string_view, std::string_view value) { o.serial = value; }},
                   {{"--pulse-delay"},
                    "SECONDS",
                    "the \"Delay\" of every output: how long SHORT_OFF and "
                    "SHORT_ON last (default 1; fractions such as 0.2 too)",
                    [&o](std::string_view option, std::string_view value) {
                      o.pulse_delay = seconds(option, value);
                    }},
                   {{"--stuck-outputs"},
                    "LIST",
                    "outputs that ignore every action, IDs and ranges such "
                    "as 2,5-7: the control document is answered as usual, "
                    "but their \"State\" and \"Action\" never change",
                    [&o](std::string_view option, std::string_view value) {
                      // A repeated --stuck-outputs replaces the earlier set rather than adding to
                      // it.
                      o.stuck_outputs = output_ids(option, value);
                    }},
               },
           .notes = R"(With --devices, every device has its own outputs and state, and the other
options apply to each: the same path, users, stuck outputs, faults (but see
--fault-devices) and HTTPS, with one certificate for all. Journal and log lines name the
device: 1 for the first URL, 2 for the next and so on.

Outputs with odd IDs start on, even ones off. "State" is 1 (on) or 0 (off).
"Action" is the code of the last action applied to the output, and starts as
5 (NOCHANGE): no action applied yet. Action codes: 0 OFF, 1 ON, 2 SHORT_OFF
(off for the delay, then on), 3 SHORT_ON (on for the delay, then off),
4 TOGGLE, 5 NOCHANGE and 6 IGNORED (both change nothing, "Action" included).
OFF, ON and TOGGLE end a running pulse. An output that is on draws the load of
its appliance: "Current" in A, "PowerFactor", "Load" in W, and "Energy" in Wh
growing while it is on. "GlobalMeasure" holds the mains "Voltage" (V) and
"Frequency" (Hz) and the device's totals.

A POST carries {"Outputs": [{"ID": 1, "Action": 1}, ...]}. The whole document
is checked first: one that is not JSON, lacks "Outputs", names an unknown
output or holds an action code outside 0 to 6 gets status 400 and changes
nothing. Otherwise the actions are applied in order and the reply, status 200,
is the new status document. Error replies carry a JSON body with "Error".

A client has 5 seconds from connecting (or from the first byte of a further
request) to send its whole request, else it gets status 408. A connection is
closed after 2 idle seconds, or after 100 requests. Pipelined requests are
answered in order. Range is ignored: the document comes whole. Requests
refused before they reach the device get status 400 (malformed, or HTTP/1.1
without Host), 411 (POST without Content-Length), 413 (body over 1 MiB), 414
(request line over 8 KiB) or 431 (head over 64 KiB), with their "Error" and
their line in the log and the journal like any other.)"},
          {.heading = "Users",
           .options =
               {
                   {{"--user"},
                    "NAME:PASSWORD:rw|ro",
                    "a user that may read and write (rw) or only read (ro); "
                    "may be repeated. The name ends at the first colon, the "
                    "rights follow the last one.",
                    [&o](std::string_view option, std::string_view value) {
                      // parse_user's own message is kept, and only the option name is put in front
                      // of it.
                      try {
                        o.users.push_back(parse_user(value));
                      } catch (const UsageError& error) {
                        // The value holds a password: it is not repeated.
                        throw UsageError("invalid value for " + std::string(option) + ": " +
                                         error.what());
                      }
                    }},
                   {{"--users-file"},
                    "FILE",
                    "read users from FILE, one NAME:PASSWORD:rw|ro a line; "
                    "blank lines and lines starting with # are skipped. A "
                    "file without users is a usage error",
                    [&o](std::string_view, std::string_view value) {
                      // Only the path is recorded; this rule does not read the file or check its
                      // users.
                      o.users_files.emplace_back(value);
                    }},
               },
           .notes = R"(With no user given, the device has one: admin, password admin, rw.
Missing or wrong credentials get status 401; a POST by a read-only user gets
status 403. Passwords are never logged.)"},
          {.heading = "Logging",
           .options =
               {
                   {{"--quiet"},
                    "",
                    "don't log requests on standard error (by default one "
                    "line per request: method, target, user and status, "
                    "and the device with --devices)",
                    [&o](std::string_view, std::string_view) { o.quiet = true; }},
                   {{"--journal"},
                    "FILE",
                    "append one JSON line per request to FILE: \"method\", "
                    "\"target\", \"user\", \"status\" (null when no reply was "
                    "sent) and \"body\" (the request body as text), and "
                    "first \"device\" with --devices, last \"time\" (when it "
                    "was answered, in seconds of the monotonic clock). When a line can't be "
                    "written, kavlo-sim stops (status 1)",
                    [&o](std::string_view, std::string_view value) {
                      o.journal = std::filesystem::path(value);
                    }},
               }},
          {.heading = "HTTPS",
           .options =
               {
                   {{"--tls"},
                    "",
                    "serve HTTPS. Without --cert, make a certificate "
                    "authority and a certificate that it signed for the "
                    "listening address (and localhost) at start",
                    [&o](std::string_view, std::string_view) { o.tls = true; }},
                   {{"--ca-out"},
                    "FILE",
                    "with --tls and no --cert: write the generated "
                    "authority's certificate (PEM) to FILE before the URL "
                    "is printed, so that clients can verify the server",
                    [&o](std::string_view, std::string_view value) {
                      o.ca_out = std::filesystem::path(value);
                    }},
                   {{"--cert"},
                    "FILE",
                    "with --tls: the server certificate (PEM; further "
                    "certificates in FILE are sent as its chain)",
                    [&o](std::string_view, std::string_view value) {
                      o.cert = std::filesystem::path(value);
                    }},
                   {{"--key"},
                    "FILE",
                    "with --tls: the private key (PEM) of --cert",
                    [&o](std::string_view, std::string_view value) {
                      o.key = std::filesystem::path(value);
                    }},
               }},
          {.heading = "Faults (for testing clients; a fault answers every request of its methods "
                      "to the device path, before credentials are checked)",
           .options =
               {
                   {.flags = {"--fault"},
                    .metavar = "KIND",
                    .help = "one of:",
                    .apply =
                        [&o](std::string_view option, std::string_view value) {
                          // o.fault is set only by this rule, so a value in it means --fault
                          // already came earlier on the line.
                          if (o.fault) {
                            throw UsageError(std::string(option) + " can be given only once");
                          }
                          o.fault = parse_fault(value);
                        },
                    .choices =
                        {
                            {"status:CODE", "status CODE (100 to 599) and a body"},
                            {"not-json", "status 200 and an HTML page"},
                            {"empty", "status 200 and an empty body"},
                            {"hang", "read the request, never answer"},
                            {"drip", "the status document, one byte at a time"},
                            {"huge",
                             "a status document of --huge-size bytes, "
                             "padded by a \"Padding\" member, streamed"},
                            {"drop", "close the connection without a reply"},
                        }},
                   {{"--fault-devices"},
                    "LIST",
                    "limit the fault to some devices: numbers and ranges "
                    "such as 2,5-7 (default every device)",
                    [&o](std::string_view option, std::string_view value) {
                      // Ranges are kept as written; check_devices later refuses any range whose
                      // last number is above --devices.
                      o.fault_devices = device_ranges(option, value);
                    }},
                   {{"--fault-method"},
                    "GET|POST",
                    "limit the fault to one method (HEAD counts as GET)",
                    [&details](std::string_view option, std::string_view value) {
                      // Only the exact upper-case words pass, so 'get' or 'HEAD' is refused.
                      if (value != "GET" && value != "POST") {
                        bad_value(option, value, "expected GET or POST");
                      }
                      // Stored in the details rather than the fault, so --fault-method may come
                      // before --fault; join_fault_details copies it over once the line is read.
                      details.method = value;
                    }},
                   {{"--fault-body"},
                    "TEXT",
                    "the body of a status fault (default a JSON error)",
                    [&details](std::string_view, std::string_view value) { details.body = value; }},
                   {{"--fault-content-type"},
                    "TYPE",
                    "its content type (default application/json when the "
                    "body is JSON, else text/html)",
                    [&details](std::string_view option, std::string_view value) {
                      // An empty content type is refused; any other text is taken without further
                      // checks.
                      if (value.empty()) {
                        bad_value(option, value, "expected a content type such as text/html");
                      }
                      details.content_type = value;
                    }},
                   {{"--drip-interval"},
                    "SECONDS",
                    "time between the bytes of drip (default 1)",
                    [&details](std::string_view option, std::string_view value) {
                      details.drip_interval = seconds(option, value);
                    }},
                   {{"--huge-size"},
                    "BYTES",
                    "size of the huge body (default 20971520, 20 MiB)",
                    [&details](std::string_view option, std::string_view value) {
                      // 0 is refused, so a huge body has at least one byte.
                      details.huge_size = whole_number(option, value, 1, max_huge_size,
                                                       "expected a number of bytes from 1 to 2^40");
                    }},
               },
           .notes = "A hanging or dripping reply still ends when kavlo-sim stops, and holds "
                    "up no other request."},
          {.heading = "Other",
           .options =
               {
                   {.flags = {"-h", "--help"},
                    .help = "show this help and exit",
                    .apply = [&mode](const std::string&) { mode = CommandLine::Mode::help; },
                    .ends_parsing = true},
                   {.flags = {"--version"},
                    .help = "show the version and exit",
                    .apply = [&mode](const std::string&) { mode = CommandLine::Mode::version; },
                    .ends_parsing = true},
               }},
      }};
  // Returned by value, but the rules inside still refer to record, not to copies of its fields.
  return grammar;
}

}  // namespace kavlo::sim
