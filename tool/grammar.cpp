/*
 * Defines the command line as a Grammar whose rule callbacks write straight into one Options
 * record, then parses the words after argv[0] with it. Program options and the DEVICE positional
 * come first. Three commands follow, each a Level with its own positionals and options, and each
 * command's callback sets the Options' func. The parse either finishes, with help, version or
 * usage texts and a status, or leaves the filled record for the caller.
 */
#include "tool/grammar.hpp"

#include <kavlo/kavlo.hpp>

#include <string>
#include <utility>

#include "cmdline/parser.hpp"
#include "cmdline/rules.hpp"
#include "cmdline/terminal.hpp"

namespace kavlo::cli {

namespace {

using cmdline::Count;
using cmdline::Grammar;
using cmdline::help_option;
using cmdline::Level;
using cmdline::Special;

// Quotes each action's name in all_actions order and joins them with ", ". With actions named a
// and b, the help reads "... (valid actions: ['a', 'b'])".
std::string set_words_help() {
  std::string names;
  for (const ACTION action : all_actions) {
    // Only the first name gets no leading comma, because `names` is still empty then.
    names += (names.empty() ? "'" : ", '") + std::string(action_name(action)) + "'";
  }
  return "output ID and action pairs (valid actions: [" + names + "])";
}

// kavlo's command line; every rule fills a field of `o`, which must outlive the grammar.
Grammar build_grammar(const std::string& prog, Options& o) {
  Grammar grammar;
  // Ends with a newline, as the version text is printed as is.
  grammar.version_line = prog + " (version " + std::string(kavlo::version) + ")\n";

  grammar.program.prog = prog;
  // Count::one means exactly one word reaches the callback, which moves it out.
  grammar.program.positionals = {
      {"DEVICE", "Kavlo device URL", Count::one,
       [&o](std::vector<std::string> words) { o.device = std::move(words.front()); }},
  };
  // Flag callbacks ignore their value. Each -v increments verbose, so -vv gives 2, the level at
  // which exchanges are logged. -C turns certificate checking off. Numeric options such as
  // --timeout are stored as text here and converted elsewhere.
  grammar.program.options = {
      help_option(),
      {{"-u", "--user"}, "U", "M2M API username", [&o](const std::string& v) { o.user = v; }},
      {{"-p", "--password"},
       "P",
       "M2M API password",
       [&o](const std::string& v) { o.password = v; }},
      {{"-C", "--cert"}, "", "HTTPS Certificate", [&o](const std::string&) { o.cert = false; }},
      {{"-c", "--config"}, "CFG", "Configuration file", [&o](const std::string& v) { o.conf = v; }},
      {{"-v", "--verbose"}, "", "increase verbosity", [&o](const std::string&) { ++o.verbose; }},
      {{"--no-cert-warning"},
       "",
       "Disable warnings about certificate's subjectAltName versus commonName",
       [&o](const std::string&) { o.no_cert_warning = true; }},
      {{"--timeout"},
       "SECONDS",
       "seconds to wait for the device (default: 10)",
       [&o](const std::string& v) { o.timeout = v; }},
      {{"--parallel"},
       "N",
       "exchanges at once for a group (default: 32)",
       [&o](const std::string& v) { o.parallel = v; }},
      {{"--json"}, "", "print results as JSON", [&o](const std::string&) { o.json = true; }},
      {{"--version"}, "", "show program's version number and exit", nullptr, Special::version},
  };
  grammar.program.epilog =
      "Report bugs to: kavlo@example.org, project repository and documentation: "
      "https://example.org/kavlo, Kavlo is free software under the MIT licence.";

  grammar.command_metavar = "COMMAND";
  grammar.command_help = "device command";
  // With prog "kavlo" this gives "kavlo DEVICE ", so the get level's usage names itself "kavlo
  // DEVICE get".
  const std::string command_prog = prog + " DEVICE ";

  // Count::any lets IDs be left out entirely, leaving o.id empty, which the help describes as all
  // outputs.
  Level get{command_prog + "get",
            {{"ID", "Output ID. All if not specified", Count::any,
              [&o](std::vector<std::string> words) { o.id = std::move(words); }}},
            {help_option(),
             {{"-d", "--delimiter"}, "DELIM", "", [&o](const std::string& v) { o.delim = v; }},
             {{"--no-header"},
              "",
              "don't print column description",
              [&o](const std::string&) { o.no_header = true; }},
             {{"--action-int"},
              "",
              "print action as integer",
              [&o](const std::string&) { o.action_int = true; }}},
            ""};
  // The ID ACTION words are kept as one flat list; pairing them and checking each action happens
  // later, when a SetRequest is built from them.
  Level set{command_prog + "set",
            {{"ID ACTION", set_words_help(), Count::at_least_one,
              [&o](std::vector<std::string> words) { o.id_and_action = std::move(words); }}},
            {help_option(),
             {{"--wait"},
              "",
              "confirm that the outputs switched",
              [&o](const std::string&) { o.wait = true; }},
             {{"--wait-timeout"},
              "SECONDS",
              "seconds to wait for --wait (default: 10)",
              [&o](const std::string& v) { o.wait_timeout = v; }},
             {{"--force"},
              "",
              "cut power to protected outputs too",
              [&o](const std::string&) { o.force = true; }},
             {{"--dry-run"},
              "",
              "show what would be switched and switch nothing",
              [&o](const std::string&) { o.dry_run = true; }},
             {{"--stagger"},
              "SECONDS",
              "switch outputs that go on in steps, SECONDS apart",
              [&o](const std::string& v) { o.stagger = v; }},
             {{"--batch"},
              "N",
              "outputs per step with --stagger (default: 1)",
              [&o](const std::string& v) { o.batch = v; }}},
            ""};
  // info takes no arguments and only its help option.
  Level info{command_prog + "info", {}, {help_option()}, ""};

  // Each command answers to its lower-case and upper-case spellings and a one-letter form in
  // either case.
  grammar.commands = {
      {{"get", "GET", "G", "g"},
       "GET output state",
       std::move(get),
       [&o] { o.func = Command::get; }},
      {{"set", "SET", "S", "s"},
       "SET output state",
       std::move(set),
       [&o] { o.func = Command::set; }},
      {{"info", "INFO", "I", "i"},
       "show device info",
       std::move(info),
       [&o] { o.func = Command::info; }},
  };
  // The returned grammar's callbacks still hold `o` by reference.
  return grammar;
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& argv, std::size_t width) {
  Options options;
  // `options` is declared first so that it outlives the grammar whose callbacks write to it.
  const Grammar grammar = build_grammar(cmdline::program_name(argv, "kavlo"), options);
  std::vector<std::string> words;
  // An empty argv yields no words; otherwise argv[0], the invocation path, is dropped.
  if (!argv.empty()) {
    words.assign(argv.begin() + 1, argv.end());
  }
  cmdline::ParseOutcome outcome = cmdline::parse(grammar, std::move(words), width);

  ParseResult result;
  // A finished parse (help, version or a usage error) discards the partly filled options and keeps
  // only the texts and status.
  if (outcome.finished) {
    result.exit_status = outcome.exit_status;
    result.out = std::move(outcome.out);
    result.err = std::move(outcome.err);
  } else {
    // Only a parse that ran to the end hands over the filled record.
    result.options = std::move(options);
  }
  return result;
}

std::size_t terminal_width() {
  // Delegates to the command-line library's width lookup.
  return cmdline::terminal_width();
}

}  // namespace kavlo::cli
