#include <gtest/gtest.h>
#include <unistd.h>

#include <kavlo/kavlo.hpp>

#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tool/grammar.hpp"

namespace kavlo::cli {

// Readable failures: the record field by field.
void PrintTo(const Options& o, std::ostream* out) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : std::string("absent");
  };
  const auto words = [](const std::vector<std::string>& list) {
    std::string joined;
    for (const std::string& word : list) {
      joined += "\"" + word + "\" ";
    }
    return "[ " + joined + "]";
  };
  *out << "device=\"" << o.device << "\" user=" << text(o.user) << " password=" << text(o.password)
       << " cert=" << std::get<bool>(o.cert) << " conf=" << text(o.conf) << " verbose=" << o.verbose
       << " no_cert_warning=" << std::get<bool>(o.no_cert_warning) << " timeout=" << text(o.timeout)
       << " func=" << static_cast<int>(o.func) << " id=" << words(o.id) << " delim=\"" << o.delim
       << "\" no_header=" << o.no_header << " action_int=" << o.action_int
       << " id_and_action=" << words(o.id_and_action);
}

}  // namespace kavlo::cli

namespace {

using kavlo::cli::Command;
using kavlo::cli::Options;
using kavlo::cli::parse_args;
using kavlo::cli::ParseResult;

ParseResult parse(const std::vector<std::string>& words, std::size_t width = 80) {
  std::vector<std::string> argv = {"kavlo"};
  argv.insert(argv.end(), words.begin(), words.end());
  return parse_args(argv, width);
}

struct RecordCase {
  std::vector<std::string> words;
  std::function<void(Options&)> expect;  // applied to a record of defaults and DEVICE office
};

TEST(Grammar, CommandLinesAndTheirRecords) {
  const RecordCase cases[] = {
      // Commands and aliases.
      {{"office", "g"}, [](Options&) {}},
      {{"office", "get"}, [](Options&) {}},
      {{"office", "GET", "1", "3"},
       [](Options& o) {
         o.id = {"1", "3"};
       }},
      {{"office", "G"}, [](Options&) {}},
      {{"office", "set", "1", "on", "3", "OFF"},
       [](Options& o) {
         o.func = Command::set;
         o.id_and_action = {"1", "on", "3", "OFF"};
       }},
      {{"office", "SET", "1", "on", "3", "OFF"},
       [](Options& o) {
         o.func = Command::set;
         o.id_and_action = {"1", "on", "3", "OFF"};
       }},
      {{"office", "s", "1", "on", "3", "OFF"},
       [](Options& o) {
         o.func = Command::set;
         o.id_and_action = {"1", "on", "3", "OFF"};
       }},
      {{"office", "S", "ALL", "toggle"},
       [](Options& o) {
         o.func = Command::set;
         o.id_and_action = {"ALL", "toggle"};
       }},
      {{"office", "info"}, [](Options& o) { o.func = Command::info; }},
      {{"office", "INFO"}, [](Options& o) { o.func = Command::info; }},
      {{"office", "I"}, [](Options& o) { o.func = Command::info; }},
      {{"office", "i"}, [](Options& o) { o.func = Command::info; }},
      // Program options before or after DEVICE.
      {{"-v", "-v", "office", "i"},
       [](Options& o) {
         o.func = Command::info;
         o.verbose = 2;
       }},
      {{"-vv", "office", "get"}, [](Options& o) { o.verbose = 2; }},
      {{"office", "--verbose", "-v", "get"}, [](Options& o) { o.verbose = 2; }},
      {{"-C", "-C", "office", "get"}, [](Options& o) { o.cert = false; }},
      {{"office", "-u", "admin", "-p", "secret", "get"},
       [](Options& o) {
         o.user = "admin";
         o.password = "secret";
       }},
      {{"-c", "devices.ini", "office", "get"}, [](Options& o) { o.conf = "devices.ini"; }},
      {{"--no-cert-warning", "office", "get"}, [](Options& o) { o.no_cert_warning = true; }},
      {{"--timeout", "2.5", "office", "get"}, [](Options& o) { o.timeout = "2.5"; }},
      // Grouped flags and attached values.
      {{"-vC", "office", "get"},
       [](Options& o) {
         o.verbose = 1;
         o.cert = false;
       }},
      {{"-vuadmin", "office", "get"},
       [](Options& o) {
         o.verbose = 1;
         o.user = "admin";
       }},
      {{"-vCu", "admin", "office", "get"},
       [](Options& o) {
         o.verbose = 1;
         o.cert = false;
         o.user = "admin";
       }},
      {{"-uadmin", "office", "get"}, [](Options& o) { o.user = "admin"; }},
      {{"--user=admin", "office", "get"}, [](Options& o) { o.user = "admin"; }},
      {{"--user=", "office", "get"}, [](Options& o) { o.user = ""; }},
      {{"-u", "", "office", "get"}, [](Options& o) { o.user = ""; }},
      {{"-u=admin", "office", "get"}, [](Options& o) { o.user = "admin"; }},
      {{"--config=a=b.ini", "office", "get"}, [](Options& o) { o.conf = "a=b.ini"; }},
      // A value that begins with a hyphen: attached, or a negative number.
      {{"-p-secret", "office", "get"}, [](Options& o) { o.password = "-secret"; }},
      {{"--password=-secret", "office", "get"}, [](Options& o) { o.password = "-secret"; }},
      {{"-p", "-1", "office", "get"}, [](Options& o) { o.password = "-1"; }},
      {{"-p", "-", "office", "get"}, [](Options& o) { o.password = "-"; }},
      {{"-p", "-a b", "office", "get"}, [](Options& o) { o.password = "-a b"; }},
      // Unique prefixes of long options, at each level.
      {{"--pass", "secret", "office", "get"}, [](Options& o) { o.password = "secret"; }},
      {{"--pass=secret", "office", "get"}, [](Options& o) { o.password = "secret"; }},
      {{"--no", "office", "get"}, [](Options& o) { o.no_cert_warning = true; }},
      {{"--conf", "x.ini", "--us", "u", "--t", "5", "--verb", "--ce", "office", "get"},
       [](Options& o) {
         o.conf = "x.ini";
         o.user = "u";
         o.timeout = "5";
         o.verbose = 1;
         o.cert = false;
       }},
      {{"office", "get", "--d", ";", "--no", "--a"},
       [](Options& o) {
         o.delim = ";";
         o.no_header = true;
         o.action_int = true;
       }},
      // get: the delimiter and the run of IDs.
      {{"office", "get", "-d", ";", "1", "2"},
       [](Options& o) {
         o.delim = ";";
         o.id = {"1", "2"};
       }},
      {{"office", "get", "1", "2", "-d;"},
       [](Options& o) {
         o.delim = ";";
         o.id = {"1", "2"};
       }},
      {{"office", "get", "--no-header", "1", "2", "--action-int"},
       [](Options& o) {
         o.no_header = true;
         o.action_int = true;
         o.id = {"1", "2"};
       }},
      {{"office", "get", "--delimiter=", "-1", "-2.5", ".5"},
       [](Options& o) {
         o.delim = "";
         o.id = {"-1", "-2.5", ".5"};
       }},
      // "--" ends the options of its level.
      {{"office", "set", "--", "-x", "on"},
       [](Options& o) {
         o.func = Command::set;
         o.id_and_action = {"-x", "on"};
       }},
      {{"office", "get", "1", "--", "-x", "--"},
       [](Options& o) {
         o.id = {"1", "-x", "--"};
       }},
      {{"office", "--", "get", "-d", ","}, [](Options& o) { o.delim = ","; }},
      // --json at the program's level; --wait and its bound are set's.
      {{"--json", "office", "info"},
       [](Options& o) {
         o.json = true;
         o.func = Command::info;
       }},
      {{"office", "--js", "set", "1", "on", "--wait", "--wait-t=0.5"},
       [](Options& o) {
         o.json = true;
         o.func = Command::set;
         o.id_and_action = {"1", "on"};
         o.wait = true;
         o.wait_timeout = "0.5";
       }},
      {{"office", "set", "--wait-timeout", "3", "1", "on"},
       [](Options& o) {
         o.func = Command::set;
         o.id_and_action = {"1", "on"};
         o.wait_timeout = "3";
       }},
      // --stagger and --batch are set's, kept as typed for the configuration to check.
      {{"office", "set", "1", "on", "--stagger", "0.5", "--bat=2"},
       [](Options& o) {
         o.func = Command::set;
         o.id_and_action = {"1", "on"};
         o.stagger = "0.5";
         o.batch = "2";
       }},
  };
  for (const RecordCase& c : cases) {
    std::string line;
    for (const std::string& word : c.words) {
      line += "'" + word + "' ";
    }
    SCOPED_TRACE(line);
    Options expected;
    expected.device = "office";
    c.expect(expected);
    const ParseResult result = parse(c.words);
    ASSERT_TRUE(result.options.has_value()) << result.err;
    EXPECT_EQ(*result.options, expected);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Grammar, DeviceMayBeginWithAHyphenAfterTheMarker) {
  const ParseResult result = parse({"--", "-odd-name", "info"});
  ASSERT_TRUE(result.options.has_value()) << result.err;
  EXPECT_EQ(result.options->device, "-odd-name");
}

const std::string program_usage =
    "usage: kavlo [-h] [-u U] [-p P] [-C] [-c CFG] [-v] [--no-cert-warning]\n"
    "             [--timeout SECONDS] [--parallel N] [--json] [--version]\n"
    "             DEVICE COMMAND ...\n";
const std::string get_usage =
    "usage: kavlo DEVICE get [-h] [-d DELIM] [--no-header] [--action-int] [ID ...]\n";
const std::string set_usage =
    "usage: kavlo DEVICE set [-h] [--wait] [--wait-timeout SECONDS] [--force]\n"
    "                        [--dry-run] [--stagger SECONDS] [--batch N]\n"
    "                        ID ACTION [ID ACTION ...]\n";
const std::string info_usage = "usage: kavlo DEVICE info [-h]\n";

struct UsageCase {
  std::vector<std::string> words;
  const std::string& usage;
  const char* error;  // the last line
};

TEST(Grammar, UsageErrors) {
  const UsageCase cases[] = {
      {{}, program_usage, "kavlo: error: the following arguments are required: DEVICE, COMMAND"},
      {{"office"}, program_usage, "kavlo: error: the following arguments are required: COMMAND"},
      {{"-v", "office", "-C"},
       program_usage,
       "kavlo: error: the following arguments are required: COMMAND"},
      {{"office", "bogus"},
       program_usage,
       "kavlo: error: argument COMMAND: invalid choice: 'bogus' (choose from 'get', 'GET', 'G', "
       "'g', 'set', 'SET', 'S', 's', 'info', 'INFO', 'I', 'i')"},
      {{"office", "Get"},
       program_usage,
       "kavlo: error: argument COMMAND: invalid choice: 'Get' (choose from 'get', 'GET', 'G', "
       "'g', 'set', 'SET', 'S', 's', 'info', 'INFO', 'I', 'i')"},
      // Program options after the command word.
      {{"office", "get", "-u", "admin"}, program_usage, "kavlo: error: unrecognized arguments: -u"},
      {{"office", "set", "-v", "1", "on"},
       program_usage,
       "kavlo: error: unrecognized arguments: -v"},
      {{"office", "info", "--user=x"},
       program_usage,
       "kavlo: error: unrecognized arguments: --user=x"},
      // Ambiguous prefixes, wherever they stand.
      {{"--c", "x", "office", "get"},
       program_usage,
       "kavlo: error: ambiguous option: --c could match --cert, --config"},
      {{"--ver"},
       program_usage,
       "kavlo: error: ambiguous option: --ver could match --verbose, --version"},
      {{"office", "get", "--ver"},
       program_usage,
       "kavlo: error: ambiguous option: --ver could match --verbose, --version"},
      {{"-h", "--c"},
       program_usage,
       "kavlo: error: ambiguous option: --c could match --cert, --config"},
      // Values missing or not taken.
      {{"-p", "-secret", "office", "get"},
       program_usage,
       "kavlo: error: argument -p/--password: expected one argument"},
      {{"-u"}, program_usage, "kavlo: error: argument -u/--user: expected one argument"},
      {{"office", "-c", "--", "get"},
       program_usage,
       "kavlo: error: argument -c/--config: expected one argument"},
      {{"-vx", "office", "get"},
       program_usage,
       "kavlo: error: argument -v/--verbose: ignored explicit argument 'x'"},
      {{"--cert=yes", "office", "get"},
       program_usage,
       "kavlo: error: argument -C/--cert: ignored explicit argument 'yes'"},
      {{"--bogus", "office", "get"},
       program_usage,
       "kavlo: error: unrecognized arguments: --bogus"},
      {{"-x", "office", "get", "-y", "1", "z"},
       program_usage,
       "kavlo: error: unrecognized arguments: -x -y"},
      // get: IDs on both sides of an option.
      {{"office", "get", "1", "-d", ";", "2", "3"},
       program_usage,
       "kavlo: error: unrecognized arguments: 2 3"},
      {{"office", "get", "1", "--no-header", "2"},
       program_usage,
       "kavlo: error: unrecognized arguments: 2"},
      {{"office", "get", "-d"},
       get_usage,
       "kavlo DEVICE get: error: argument -d/--delimiter: expected one argument"},
      {{"office", "get", "-d", "--no-header"},
       get_usage,
       "kavlo DEVICE get: error: argument -d/--delimiter: expected one argument"},
      // set needs a word, info takes none.
      {{"office", "set"},
       set_usage,
       "kavlo DEVICE set: error: the following arguments are required: ID ACTION"},
      {{"office", "s", "--"},
       set_usage,
       "kavlo DEVICE set: error: the following arguments are required: ID ACTION"},
      {{"office", "info", "1"}, program_usage, "kavlo: error: unrecognized arguments: 1"},
      {{"office", "i", "--"}, program_usage, "kavlo: error: unrecognized arguments: --"},
      {{"office", "info", "--", "x"}, program_usage, "kavlo: error: unrecognized arguments: -- x"},
      {{"office", "info", "--action-int"},
       program_usage,
       "kavlo: error: unrecognized arguments: --action-int"},
  };
  for (const UsageCase& c : cases) {
    std::string line;
    for (const std::string& word : c.words) {
      line += "'" + word + "' ";
    }
    SCOPED_TRACE(line);
    const ParseResult result = parse(c.words);
    EXPECT_FALSE(result.options.has_value());
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.usage + c.error + "\n");
  }
}

const std::string program_help =
    program_usage +
    "\n"
    "positional arguments:\n"
    "  DEVICE                Kavlo device URL\n"
    "  COMMAND               device command\n"
    "    get (GET, G, g)     GET output state\n"
    "    set (SET, S, s)     SET output state\n"
    "    info (INFO, I, i)   show device info\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  -u U, --user U        M2M API username\n"
    "  -p P, --password P    M2M API password\n"
    "  -C, --cert            HTTPS Certificate\n"
    "  -c CFG, --config CFG  Configuration file\n"
    "  -v, --verbose         increase verbosity\n"
    "  --no-cert-warning     Disable warnings about certificate's subjectAltName\n"
    "                        versus commonName\n"
    "  --timeout SECONDS     seconds to wait for the device (default: 10)\n"
    "  --parallel N          exchanges at once for a group (default: 32)\n"
    "  --json                print results as JSON\n"
    "  --version             show program's version number and exit\n"
    "\n"
    "Report bugs to: kavlo@example.org, project repository and documentation:\n"
    "https://example.org/kavlo, Kavlo is free software under the MIT licence.\n";

const std::string get_help = get_usage +
                             "\n"
                             "positional arguments:\n"
                             "  ID                    Output ID. All if not specified\n"
                             "\n"
                             "options:\n"
                             "  -h, --help            show this help message and exit\n"
                             "  -d DELIM, --delimiter DELIM\n"
                             "  --no-header           don't print column description\n"
                             "  --action-int          print action as integer\n";

const std::string set_help =
    set_usage +
    "\n"
    "positional arguments:\n"
    "  ID ACTION             output ID and action pairs (valid actions: ['OFF',\n"
    "                        'ON', 'SHORT_OFF', 'SHORT_ON', 'TOGGLE', 'NOCHANGE',\n"
    "                        'IGNORED'])\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --wait                confirm that the outputs switched\n"
    "  --wait-timeout SECONDS\n"
    "                        seconds to wait for --wait (default: 10)\n"
    "  --force               cut power to protected outputs too\n"
    "  --dry-run             show what would be switched and switch nothing\n"
    "  --stagger SECONDS     switch outputs that go on in steps, SECONDS apart\n"
    "  --batch N             outputs per step with --stagger (default: 1)\n";

const std::string info_help = info_usage +
                              "\n"
                              "options:\n"
                              "  -h, --help  show this help message and exit\n";

const std::string version_line = std::string("kavlo (version ") + KAVLO_VERSION + ")\n";

struct EndingCase {
  std::vector<std::string> words;
  const std::string& out;
};

TEST(Grammar, HelpAndVersionEndWithStatusZero) {
  const EndingCase cases[] = {
      {{"-h"}, program_help},
      {{"--help"}, program_help},
      {{"--he"}, program_help},
      {{"office", "-h", "get"}, program_help},
      {{"-h", "--bogus", "office"}, program_help},  // before the unknown option is reported
      {{"-vh"}, program_help},
      {{"office", "get", "-h"}, get_help},
      {{"office", "g", "1", "--h"}, get_help},
      {{"office", "SET", "1", "-h"}, set_help},
      {{"office", "set", "-h"}, set_help},
      {{"office", "info", "-h"}, info_help},
      {{"--version"}, version_line},
      {{"--vers"}, version_line},
      {{"-v", "office", "--version", "get", "bogus"}, version_line},
  };
  for (const EndingCase& c : cases) {
    std::string line;
    for (const std::string& word : c.words) {
      line += "'" + word + "' ";
    }
    SCOPED_TRACE(line);
    const ParseResult result = parse(c.words);
    EXPECT_FALSE(result.options.has_value());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST(Grammar, ProgramIsNamedByTheLastComponentOfItsPath) {
  const ParseResult version = parse_args({"/opt/kavlo/bin/kavlo-lab", "--version"}, 80);
  EXPECT_EQ(version.out, std::string("kavlo-lab (version ") + kavlo::version + ")\n");
  const ParseResult error = parse_args({"./kavlo-lab", "office", "set"}, 80);
  EXPECT_EQ(error.err,
            "usage: kavlo-lab DEVICE set [-h] [--wait] [--wait-timeout SECONDS] [--force]\n"
            "                            [--dry-run] [--stagger SECONDS] [--batch N]\n"
            "                            ID ACTION [ID ACTION ...]\n"
            "kavlo-lab DEVICE set: error: the following arguments are required: ID ACTION\n");
}

TEST(Grammar, HelpWrapsToTheWidth) {
  const ParseResult narrow = parse({"-h"}, 50);
  std::istringstream lines(narrow.out);
  std::string joined;
  bool in_epilog = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 48u) << line;  // two columns stay free
    if (line.starts_with("Report bugs")) {
      in_epilog = true;
    }
    if (in_epilog) {
      joined += (joined.empty() ? "" : " ") + line;
    }
  }
  EXPECT_EQ(joined,
            "Report bugs to: kavlo@example.org, project repository and documentation: "
            "https://example.org/kavlo, Kavlo is free software under the MIT licence.");
  EXPECT_NE(narrow.out.find("  --no-cert-warning     Disable warnings about\n"
                            "                        certificate's\n"
                            "                        subjectAltName versus\n"
                            "                        commonName\n"),
            std::string::npos)
      << narrow.out;

  const ParseResult wide = parse({}, 200);
  EXPECT_EQ(wide.err,
            "usage: kavlo [-h] [-u U] [-p P] [-C] [-c CFG] [-v] [--no-cert-warning] [--timeout "
            "SECONDS] [--parallel N] [--json] [--version] DEVICE COMMAND ...\n"
            "kavlo: error: the following arguments are required: DEVICE, COMMAND\n");
}

// Sets COLUMNS for one test and restores it afterwards.
class ColumnsVariable {
 public:
  ColumnsVariable() {
    if (const char* value = std::getenv("COLUMNS")) {
      saved_ = value;
    }
  }
  ColumnsVariable(const ColumnsVariable&) = delete;
  ColumnsVariable& operator=(const ColumnsVariable&) = delete;
  ~ColumnsVariable() {
    if (saved_) {
      ::setenv("COLUMNS", saved_->c_str(), 1);
    } else {
      ::unsetenv("COLUMNS");
    }
  }
  void set(const char* value) { ::setenv("COLUMNS", value, 1); }

 private:
  std::optional<std::string> saved_;
};

TEST(Grammar, TerminalWidthFromColumns) {
  ColumnsVariable columns;
  const std::pair<const char*, std::size_t> widths[] = {
      {"100", 100},
      {" 120\n", 120},
      {"+90", 90},
      {"99999999999999999999999", std::numeric_limits<std::size_t>::max()}};
  for (const auto& [text, width] : widths) {
    columns.set(text);
    EXPECT_EQ(kavlo::cli::terminal_width(), width) << text;
  }
  if (::isatty(STDOUT_FILENO) != 0) {
    GTEST_SKIP() << "the fallback is the terminal's own width";
  }
  for (const char* text : {"0", "-5", "abc", "", " ", "12x", "1.5"}) {
    columns.set(text);
    EXPECT_EQ(kavlo::cli::terminal_width(), 80u) << text;
  }
}

}  // namespace
