/*
 * Runs the configuration layer end to end against table-driven cases and checks what it resolves.
 * Each case writes its INI text into a fresh TempDir, fills in the "{dir}" and "{ini}"
 * placeholders once that directory exists, and parses the words with the real command-line
 * grammar. It then resolves the named device through Configuration, using an environment built
 * from a map instead of the process's own. The cases cover the order of precedence (command line,
 * environment variable, host section, DEFAULT), paths relative to the file's directory, timeout
 * parsing, the error types of read failures, and the password keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavlo/kavlo.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "config/url_split.hpp"
#include "support/expect_throw.hpp"
#include "support/temp_dir.hpp"
#include "tool/config_input.hpp"
#include "tool/grammar.hpp"

namespace {

namespace fs = std::filesystem;
using kavlo::cli::Options;
using kavlo::config::CertSetting;
using kavlo::config::Configuration;
using kavlo::config::DeviceSettings;
using kavlo::config::Environment;
using kavlo::config::IniEncodingError;
using kavlo::config::IniLookupError;
using kavlo::config::IniStore;
using kavlo::config::WarningSetting;
using kavlo::test::TempDir;

// Builds an Environment from a fixed map, so no case sees the real process environment. A name
// missing from the map gives nullopt, while a name mapped to "" gives an empty string; cases such
// as "an empty KAVLO_PASSWORD still wins" depend on the two staying distinct.
Environment environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

// `text` with every "{dir}" and "{ini}" replaced.
std::string expand(std::string text, const std::string& dir, const std::string& ini) {
  // Handles "{dir}" before "{ini}". For example, "{dir}/false" with dir "/tmp/t" becomes
  // "/tmp/t/false".
  for (const auto& [mark, value] : {std::pair{"{dir}", dir}, std::pair{"{ini}", ini}}) {
    // The next search starts at `at`, which has just been moved past the inserted value. A value
    // that itself contains the mark is therefore never scanned again, so the loop cannot run
    // forever.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      // `mark` is a const char*, so its length is taken from a temporary std::string; both marks
      // are five characters long.
      text.replace(at, std::string(mark).size(), value);
      at += value.size();
    }
  }
  return text;
}

// The record the grammar makes of `words` (after the program name).
Options parsed(const std::vector<std::string>& words) {
  // The grammar reads argv[0] as the program name, so one is put in front of the case's words.
  std::vector<std::string> argv = {"kavlo"};
  argv.insert(argv.end(), words.begin(), words.end());
  kavlo::cli::ParseResult result = kavlo::cli::parse_args(argv, 80);
  // A case whose words don't parse fails with the grammar's own message, instead of dereferencing
  // an empty optional.
  if (!result.options) {
    throw std::runtime_error("command line doesn't parse: " + result.err);
  }
  return *result.options;
}

// The settings of the device the command line names.
DeviceSettings resolved(const Options& args, const Environment& env) {
  // `args.conf` may be empty or unset, in which case Configuration falls back to KAVLO_CONFIG (see
  // ConfPathComesFromTheEnvironment). The typed settings carry whatever the command line supplied,
  // and those values win over the file.
  return Configuration(args.conf, env).resolve(args.device, kavlo::cli::typed_settings(args));
}

// A string CertSetting expects verification against exactly that path. A bool expects no path at
// all and an enabled flag equal to the bool.
void expect_verify(const kavlo::Verify& verify, const CertSetting& expected) {
  if (const auto* path = std::get_if<std::string>(&expected)) {
    // ASSERT rather than EXPECT, so the helper returns before dereferencing a null path.
    ASSERT_NE(verify.path(), nullptr);
    EXPECT_EQ(*verify.path(), *path);
  } else {
    EXPECT_EQ(verify.path(), nullptr);
    EXPECT_EQ(verify.enabled(), std::get<bool>(expected));
  }
}

// The settings a case expects to come out. `user` and `password` are compared through
// value_or(""), so nullopt and "" mean the same. A nullopt `timeout` stands for the 10-second
// default checked below. `wait_timeout` is kept as text and goes through parse_wait_timeout before
// it is compared.
struct Expected {
  std::string device;
  CertSetting cert;
  std::optional<std::string> user;
  std::optional<std::string> password;
  WarningSetting no_cert_warning;
  std::optional<std::string> timeout = std::nullopt;
  std::string wait_timeout = "10";
};

struct ConfigCase {
  const char* what;
  std::optional<std::string> ini;  // written to {ini}, which the words or variables may name
  std::map<std::string, std::string> env;
  std::vector<std::string> words;
  Expected expected;  // "{dir}" in `cert` stands for the file's directory
};

// Returns a std::string, so a literal in a CertSetting or WarningSetting initializer selects the
// string alternative; a bare const char* could convert to the bool alternative instead.
std::string text(const char* value) {
  return value;
}

// Each case either writes INI text or, with nullopt, writes no file at all. Every case here that
// writes none also passes no "-c", so no missing file gets read.
TEST(Config, SettingsByPrecedence) {
  const std::vector<ConfigCase> cases = {
      {"nothing configured",
       std::nullopt,
       {},
       {"http://192.0.2.10", "get"},
       {"http://192.0.2.10", true, "", "", text(""), std::nullopt}},
      {"-C wins over a configured cert",
       "[DEFAULT]\ncert = ca.pem\n",
       {},
       {"-c", "{ini}", "-C", "https://h", "get"},
       {"https://h", false, "", "", text("")}},
      {"a configured cert of false is a file name",
       "[DEFAULT]\ncert = false\n",
       {},
       {"-c", "{ini}", "https://h", "get"},
       {"https://h", text("{dir}/false"), "", "", text("")}},
      {"cert relative to the file's directory, from the host section",
       "[DEFAULT]\ncert = other.pem\n[h]\ncert = certs/ca.pem\n",
       {},
       {"-c", "{ini}", "https://h", "get"},
       {"https://h", text("{dir}/certs/ca.pem"), "", "", text("")}},
      {"an absolute cert stays",
       "[DEFAULT]\ncert = /etc/ssl/ca.pem\n",
       {},
       {"-c", "{ini}", "https://h", "get"},
       {"https://h", text("/etc/ssl/ca.pem"), "", "", text("")}},
      {"an empty cert is the directory",
       "[DEFAULT]\ncert =\n",
       {},
       {"-c", "{ini}", "https://h", "get"},
       {"https://h", text("{dir}/"), "", "", text("")}},
      {"no_cert_warning of 0 is a text",
       "[DEFAULT]\nno_cert_warning = 0\n[h]\nno_cert_warning = no\n",
       {},
       {"-c", "{ini}", "https://other", "get"},
       {"https://other", true, "", "", text("0")}},
      {"no_cert_warning from the host section",
       "[DEFAULT]\nno_cert_warning = 0\n[h]\nno_cert_warning = no\n",
       {},
       {"-c", "{ini}", "https://h", "get"},
       {"https://h", true, "", "", text("no")}},
      {"--no-cert-warning wins",
       "[DEFAULT]\nno_cert_warning =\n",
       {},
       {"-c", "{ini}", "--no-cert-warning", "https://h", "get"},
       {"https://h", true, "", "", true}},
      {"KAVLO_USER wins over the host section",
       "[h]\nuser = configured\n",
       {{"KAVLO_USER", "from-env"}},
       {"-c", "{ini}", "http://h", "get"},
       {"http://h", true, "from-env", "", text("")}},
      {"-u wins over KAVLO_USER",
       "[h]\nuser = configured\n",
       {{"KAVLO_USER", "from-env"}},
       {"-c", "{ini}", "-u", "cli", "http://h", "get"},
       {"http://h", true, "cli", "", text("")}},
      {"an empty KAVLO_PASSWORD still wins",
       "[DEFAULT]\npassword = configured\n",
       {{"KAVLO_PASSWORD", ""}},
       {"-c", "{ini}", "http://h", "get"},
       {"http://h", true, "", "", text("")}},
      {"-p wins over KAVLO_PASSWORD",
       std::nullopt,
       {{"KAVLO_PASSWORD", "env"}},
       {"-p", "cli", "http://h", "get"},
       {"http://h", true, "", "cli", text("")}},
      {"a device name; credentials from the URL's host",
       "[office]\nurl = https://192.0.2.10\nuser = not-this\n"
       "[192.0.2.10]\nuser = admin\npassword = secret\n",
       {},
       {"-c", "{ini}", "office", "set", "1", "on"},
       {"https://192.0.2.10", true, "admin", "secret", text("")}},
      {"a host section names the port",
       "[192.0.2.10]\nuser = plain\n[192.0.2.10:8080]\nuser = port\n",
       {},
       {"-c", "{ini}", "http://192.0.2.10:8080/", "get"},
       {"http://192.0.2.10:8080/", true, "port", "", text("")}},
      {"an IPv6 host section names the port",
       "[DEFAULT]\nuser = default\n[[::1]:8080]\nuser = ro\npassword = ro-pw\n"
       "[[::1]:8081]\nuser = rw\n",
       {},
       {"-c", "{ini}", "http://[::1]:8080/", "get"},
       {"http://[::1]:8080/", true, "ro", "ro-pw", text("")}},
      {"an IPv6 host section of another port",
       "[DEFAULT]\nuser = default\n[[::1]:8080]\nuser = ro\npassword = ro-pw\n"
       "[[::1]:8081]\nuser = rw\n",
       {},
       {"-c", "{ini}", "http://[::1]:8081/", "get"},
       {"http://[::1]:8081/", true, "rw", "", text("")}},
      {"a bare address has no host section",
       "[DEFAULT]\nuser = default\n[192.0.2.10]\nuser = host\n",
       {},
       {"-c", "{ini}", "192.0.2.10", "get"},
       {"192.0.2.10", true, "default", "", text("")}},
      {"a DEFAULT reference resolved through the host section",
       "[DEFAULT]\ncert = %(site)s/ca.pem\n[h]\nsite = lab\n",
       {},
       {"-c", "{ini}", "https://h", "get"},
       {"https://h", text("{dir}/lab/ca.pem"), "", "", text("")}},
      {"url inherited from DEFAULT by an existing section",
       "[DEFAULT]\nurl = http://d\n[office]\n",
       {},
       {"-c", "{ini}", "office", "get"},
       {"http://d", true, "", "", text("")}},
      {"a name without a section stays",
       "[DEFAULT]\nurl = http://d\n",
       {},
       {"-c", "{ini}", "lab", "get"},
       {"lab", true, "", "", text("")}},
      {"KAVLO_CONFIG names the file",
       "[DEFAULT]\nuser = from-file\n",
       {{"KAVLO_CONFIG", "{ini}"}},
       {"http://h", "get"},
       {"http://h", true, "from-file", "", text("")}},
      {"-c wins over KAVLO_CONFIG",
       "[DEFAULT]\nuser = from-file\n",
       {{"KAVLO_CONFIG", "{dir}/missing.ini"}},
       {"-c", "{ini}", "http://h", "get"},
       {"http://h", true, "from-file", "", text("")}},
      {"an empty -c falls back to KAVLO_CONFIG",
       "[DEFAULT]\nuser = from-file\n",
       {{"KAVLO_CONFIG", "{ini}"}},
       {"-c", "", "http://h", "get"},
       {"http://h", true, "from-file", "", text("")}},
      {"an empty KAVLO_CONFIG reads nothing",
       std::nullopt,
       {{"KAVLO_CONFIG", ""}},
       {"http://h", "get"},
       {"http://h", true, "", "", text("")}},
      {"timeout from the host section; no environment variable",
       "[DEFAULT]\ntimeout = 30\n[h]\ntimeout = 5\n",
       {{"KAVLO_TIMEOUT", "99"}},
       {"-c", "{ini}", "http://h", "get"},
       {"http://h", true, "", "", text(""), "5"}},
      {"timeout from DEFAULT",
       "[DEFAULT]\ntimeout = 30\n[h]\ntimeout = 5\n",
       {},
       {"-c", "{ini}", "http://other", "get"},
       {"http://other", true, "", "", text(""), "30"}},
      {"--timeout wins",
       "[DEFAULT]\ntimeout = 30\n",
       {},
       {"-c", "{ini}", "--timeout", "2.5", "http://h", "get"},
       {"http://h", true, "", "", text(""), "2.5"}},
      {"wait_timeout from the host section, with --wait",
       "[DEFAULT]\nwait_timeout = 30\n[h]\nwait_timeout = 0.5\n",
       {},
       {"-c", "{ini}", "http://h", "set", "1", "on", "--wait"},
       {"http://h", true, "", "", text(""), std::nullopt, "0.5"}},
      {"--wait-timeout wins",
       "[DEFAULT]\nwait_timeout = 30\n",
       {},
       {"-c", "{ini}", "http://h", "set", "1", "on", "--wait", "--wait-timeout", "2"},
       {"http://h", true, "", "", text(""), std::nullopt, "2"}},
      {"wait_timeout is not read without --wait",
       "[DEFAULT]\nwait_timeout = bogus\n",
       {},
       {"-c", "{ini}", "http://h", "get"},
       {"http://h", true, "", "", text("")}},
      {"values the command line supplies are not looked up",
       "[DEFAULT]\ncert = %(nope)s\nuser = 5%\n",
       {},
       {"-c", "{ini}", "-C", "-u", "cli", "http://h", "get"},
       {"http://h", false, "cli", "", text("")}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so files written by one case never reach the next.
    const TempDir dir;
    // The path is computed even when no file is written, because words or variables may still name
    // it, as "-c wins over KAVLO_CONFIG" does with a missing file.
    const std::string ini = dir.path().string() + "/devices.ini";
    if (c.ini) {
      dir.write("devices.ini", *c.ini);
    }
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : c.env) {
      // Variable values are expanded too, so that KAVLO_CONFIG can point at "{ini}" or at
      // "{dir}/missing.ini".
      env[name] = expand(value, dir.path(), ini);
    }
    std::vector<std::string> words;
    for (const std::string& word : c.words) {
      words.push_back(expand(word, dir.path(), ini));
    }
    const Options args = parsed(words);

    const DeviceSettings result = resolved(args, environment(env));

    EXPECT_EQ(result.url, kavlo::config::complete_url(c.expected.device));
    EXPECT_EQ(result.shown_url, kavlo::redact_url(result.url));
    // Works on a copy, since the case table is const and only a string cert holds a "{dir}" to
    // expand.
    CertSetting cert = c.expected.cert;
    if (auto* path = std::get_if<std::string>(&cert)) {
      *path = expand(*path, dir.path(), ini);
    }
    expect_verify(result.verify, cert);
    EXPECT_EQ(result.credentials.user, c.expected.user.value_or(""));
    EXPECT_EQ(result.credentials.password, c.expected.password.value_or(""));
    // Warnings stay on unless the expected setting disables them. The text "0" disables them and
    // an empty text does not, as WarningTextsSwitchWarningsOffUnlessEmpty shows.
    EXPECT_EQ(result.cert_warnings, !kavlo::config::warnings_disabled(c.expected.no_cert_warning));
    // With no timeout configured anywhere, the resolved timeout must be exactly 10 seconds.
    EXPECT_EQ(result.timeout, c.expected.timeout ? kavlo::config::parse_timeout(*c.expected.timeout)
                                                 : std::chrono::seconds(10));
    // With no wait timeout configured, the expected bound is whatever "10" parses to.
    EXPECT_EQ(result.wait_bound, kavlo::config::parse_wait_timeout(c.expected.wait_timeout));
  }
}

// With no "-c" value, path() takes KAVLO_CONFIG as given; with neither, it is nullopt.
TEST(Config, ConfPathComesFromTheEnvironment) {
  const TempDir dir;
  const std::string ini = dir.write("devices.ini", "[DEFAULT]\n");
  EXPECT_EQ(Configuration(std::nullopt, environment({{"KAVLO_CONFIG", ini}})).path(), ini);
  EXPECT_EQ(Configuration(std::nullopt, environment({})).path(), std::nullopt);
}

// A non-empty text such as "0" turns warnings off, so "0" is never read as a false flag; only an
// empty text leaves them on.
TEST(Config, WarningTextsSwitchWarningsOffUnlessEmpty) {
  EXPECT_TRUE(kavlo::config::warnings_disabled(WarningSetting(std::string("0"))));
  EXPECT_FALSE(kavlo::config::warnings_disabled(WarningSetting(std::string())));
}

// Runs the test body from `path`, going back afterwards.
class WorkingDirectory {
 public:
  // The current directory is saved in the initializer, before it is changed, so the destructor
  // always has the directory to go back to. If the change throws, the constructor fails and the
  // destructor never runs.
  explicit WorkingDirectory(const std::string& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  // Not copyable, so a directory is restored once only.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    // The error_code overload keeps the destructor from throwing. A failed restore is silently
    // ignored.
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }

 private:
  fs::path previous_;
};

TEST(Config, FileWithoutDirectoryPartLeavesCertRelative) {
  const TempDir dir;
  // Declared after `dir`, so it is destroyed first and the old directory is back before the
  // temporary one is removed.
  const WorkingDirectory here(dir.path());
  dir.write("devices.ini", "[DEFAULT]\ncert =\n[h]\ncert = ca.pem\n");
  // The relative "-c devices.ini" has a directory_of of "", and join_path("", x) returns x
  // unchanged. DEFAULT's empty cert therefore stays "" and the host's "ca.pem" stays "ca.pem",
  // relative to the working directory.
  expect_verify(resolved(parsed({"-c", "devices.ini", "http://x", "get"}), environment({})).verify,
                CertSetting(std::string()));
  expect_verify(resolved(parsed({"-c", "devices.ini", "http://h", "get"}), environment({})).verify,
                CertSetting(std::string("ca.pem")));
}

TEST(Config, AuditLogComesFromTheVariableThenTheDevicesSectionThenDefault) {
  using kavlo::config::AuditLog;
  const TempDir dir;
  const std::string ini = dir.write(
      "devices.ini",
      "[DEFAULT]\naudit_log = logs/audit.log\n[quiet]\naudit_log = off\n[loud]\naudit_log = "
      "syslog\n[abs]\naudit_log = /var/log/kavlo.log\n[pdu]\nurl = http://quiet/\n");
  // DEFAULT's relative audit_log is joined to the configuration file's directory. A relative value
  // from the variable, such as "mine.log", stays as given.
  const std::string in_dir = (dir.path() / "logs/audit.log").string();
  // A default-constructed AuditLog is what "syslog" and the no-configuration case resolve to.
  const AuditLog system_log{};
  const AuditLog off{.kind = AuditLog::Kind::off};
  const auto file = [](std::string path) {
    return AuditLog{.kind = AuditLog::Kind::file, .path = std::move(path)};
  };
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    AuditLog expected;
  };
  const std::vector<Case> cases = {
      // Without a file or a variable: the system log.
      {{"http://x", "set", "1", "on"}, {}, system_log},
      // DEFAULT's file, relative to the configuration file's directory.
      {{"-c", ini, "http://x", "set", "1", "on"}, {}, file(in_dir)},
      // The host's section, also through a device name whose URL names that host.
      {{"-c", ini, "http://quiet", "set", "1", "on"}, {}, off},
      {{"-c", ini, "pdu", "set", "1", "on"}, {}, off},
      {{"-c", ini, "http://loud", "set", "1", "on"}, {}, system_log},
      {{"-c", ini, "http://abs", "set", "1", "on"}, {}, file("/var/log/kavlo.log")},
      // The variable comes first, a relative file taken as given; empty counts as unset.
      {{"-c", ini, "http://x", "set", "1", "on"}, {{"KAVLO_AUDIT_LOG", "off"}}, off},
      {{"-c", ini, "http://quiet", "set", "1", "on"},
       {{"KAVLO_AUDIT_LOG", "mine.log"}},
       file("mine.log")},
      {{"-c", ini, "http://quiet", "set", "1", "on"}, {{"KAVLO_AUDIT_LOG", "syslog"}}, system_log},
      {{"-c", ini, "http://quiet", "set", "1", "on"}, {{"KAVLO_AUDIT_LOG", ""}}, off},
  };
  for (const Case& c : cases) {
    const AuditLog got = resolved(parsed(c.words), environment(c.env)).audit_log;
    // Every case ends with device, "set", "1", "on", so the fourth word from the end is the
    // device; a case with fewer than four words would index out of range.
    EXPECT_EQ(got, c.expected) << c.words[c.words.size() - 4] << " path " << got.path;
  }
}

// Trailing separators are trimmed from the directory ("a//b.ini" gives "a", "a/" gives "a"), but a
// directory made only of separators keeps them ("//b.ini" gives "//"). For joins, an absolute path
// wins over the base, an empty base leaves the path alone, and a base already ending in "/" gets
// no second one.
TEST(Config, PathRules) {
  const struct {
    const char* conf;
    const char* directory;
  } directories[] = {
      {"/etc/tool/devices.ini", "/etc/tool"},
      {"devices.ini", ""},
      {"/devices.ini", "/"},
      {"a//b.ini", "a"},
      {"//b.ini", "//"},
      {"a/", "a"},
  };
  for (const auto& c : directories) {
    EXPECT_EQ(kavlo::config::directory_of(c.conf), c.directory) << c.conf;
  }
  const struct {
    const char* base;
    const char* path;
    const char* joined;
  } joins[] = {
      {"/etc/tool", "certs/ca.pem", "/etc/tool/certs/ca.pem"},
      {"/etc/tool", "", "/etc/tool/"},
      {"", "", ""},
      {"", "ca.pem", "ca.pem"},
      {"/", "ca.pem", "/ca.pem"},
      {"a/", "ca.pem", "a/ca.pem"},
      {"/etc/tool", "/abs/ca.pem", "/abs/ca.pem"},
  };
  for (const auto& c : joins) {
    EXPECT_EQ(kavlo::config::join_path(c.base, c.path), c.joined) << c.base << " + " << c.path;
  }
}

// look_up tries its sources in order: the typed command-line value, then the environment variable
// (counted even when it is empty), then the named section, then DEFAULT. A section that is unknown
// or named "" falls through to DEFAULT, and nullopt comes back only when no source has the key.
TEST(Config, LookUpFollowsItsOrder) {
  IniStore config;
  config.read_text("[DEFAULT]\nkey = default\n[host]\nkey = host\n[bare]\n", "test.ini");
  using Text = std::optional<std::string>;
  const Environment env = environment({{"SET", "env"}, {"EMPTY", ""}});
  const struct {
    const char* what;
    Text arg;
    const char* name;
    Text env_name;
    const char* section;
    Text expected;
  } cases[] = {
      {"command line", "cli", "key", "SET", "host", "cli"},
      {"environment", std::nullopt, "key", "SET", "host", "env"},
      {"empty environment value", std::nullopt, "key", "EMPTY", "host", ""},
      {"unset variable", std::nullopt, "key", "UNSET", "host", "host"},
      {"host section", std::nullopt, "key", std::nullopt, "host", "host"},
      {"section inheriting DEFAULT", std::nullopt, "key", std::nullopt, "bare", "default"},
      {"no such section", std::nullopt, "key", std::nullopt, "other", "default"},
      {"no section", std::nullopt, "key", std::nullopt, "", "default"},
      {"not configured", std::nullopt, "other", std::nullopt, "host", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A named local string that stays alive through the look_up call that `sources` is passed to.
    const std::string section = c.section;
    const kavlo::config::Sources sources{.config = config, .section = section, .env = env};
    EXPECT_EQ(
        kavlo::config::look_up<Text>(
            {.key = c.name, .env_name = c.env_name ? c.env_name->c_str() : nullptr, .typed = c.arg},
            sources),
        c.expected);
  }
}

// A timeout must be greater than zero and at most 86400 seconds, with 86400 itself allowed.
// Fractions are kept and exponents accepted ("1e1" gives 10 s). Text with a unit, a leading space,
// "inf" or "nan" is rejected with the same message.
TEST(Config, TimeoutsAreSecondsUpToADay) {
  const struct {
    const char* text;
    std::chrono::milliseconds expected;
  } valid[] = {
      {"2.5", std::chrono::milliseconds(2500)}, {"10", std::chrono::seconds(10)},
      {"0.0001", std::chrono::milliseconds(1)},  // rounded up, never to no time at all
      {"1e1", std::chrono::seconds(10)},        {"86400", std::chrono::hours(24)},
  };
  for (const auto& c : valid) {
    EXPECT_EQ(kavlo::config::parse_timeout(c.text), c.expected) << c.text;
  }
  for (const char* text : {"", "0", "-1", "abc", "5s", " 5", "inf", "nan", "86400.5"}) {
    SCOPED_TRACE(text);
    // The result is discarded; the call is made only for the exception it must throw.
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(kavlo::config::parse_timeout(text)),
                           kavlo::config::SettingError,
                           std::string("Invalid timeout '") + text +
                               "': expecting a number of seconds greater than 0, at most 86400");
  }
}

// Same range as parse_timeout, but the bound also keeps the text exactly as typed, so "0.5" stays
// "0.5" next to its 500 ms.
TEST(Config, WaitTimeoutsAreSecondsUpToADayKeptAsTyped) {
  const kavlo::config::WaitBound half = kavlo::config::parse_wait_timeout("0.5");
  EXPECT_EQ(half.duration, std::chrono::milliseconds(500));
  EXPECT_EQ(half.text, "0.5");
  EXPECT_EQ(kavlo::config::parse_wait_timeout("1e1").duration, std::chrono::seconds(10));
  for (const char* text : {"", "0", "-1", "5s", "86400.5"}) {
    SCOPED_TRACE(text);
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(kavlo::config::parse_wait_timeout(text)),
                           kavlo::config::SettingError,
                           std::string("Invalid wait timeout '") + text +
                               "': expecting a number of seconds greater than 0, at most 86400");
  }
}

// Each kind of read failure becomes a ConfigFileError whose message names the kind in parentheses.
// The same message is expected whether the file comes from "-c" or from KAVLO_CONFIG.
TEST(Config, ReadingFailuresAreFamilyErrorsNamingTheirKind) {
  const TempDir dir;
  const std::string file = dir.write("devices.ini", "[DEFAULT]\n");
  struct Case {
    std::string path;
    const char* message;
  };
  std::vector<Case> cases = {
      {dir.path().string() + "/missing.ini", "Failed reading config (FileNotFoundError)"},
      {dir.path(), "Failed reading config (IsADirectoryError)"},
      {file + "/below-a-file.ini", "Failed reading config (NotADirectoryError)"},
      {dir.write("a.ini", "user = x\n"), "Failed reading config (MissingSectionHeaderError)"},
      {dir.write("b.ini", "[s]\nnot a key\n"), "Failed reading config (ParsingError)"},
      {dir.write("c.ini", "[s]\n[s]\n"), "Failed reading config (DuplicateSectionError)"},
      {dir.write("d.ini", "[s]\nuser = a\nUser = b\n"),
       "Failed reading config (DuplicateOptionError)"},
  };
  if (::geteuid() != 0) {  // root reads any file
    const std::string locked = dir.write("locked.ini", "[DEFAULT]\n");
    // Mode 0 clears every permission bit, so a process that isn't root can't open the file. ASSERT
    // stops the test if the chmod itself fails.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    cases.push_back({locked, "Failed reading config (PermissionError)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KAVLO_EXPECT_THROW_MSG(
        static_cast<void>(resolved(parsed({"-c", c.path, "http://h", "get"}), environment({}))),
        kavlo::config::ConfigFileError, c.message);
    // The same file, named through the variable instead of "-c".
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(resolved(parsed({"http://h", "get"}),
                                                      environment({{"KAVLO_CONFIG", c.path}}))),
                           kavlo::config::ConfigFileError, c.message);
  }
  // The reader's own message goes along, for a program that shows where the file broke.
  const std::string broken = dir.write("e.ini", "[s]\nkey = value\nnot a key\n");
  // The Configuration constructor already reads and parses the file, so a broken file throws
  // before any resolve call.
  try {
    const kavlo::config::Configuration configuration(broken, environment({}));
    ADD_FAILURE() << "read a broken file";
  } catch (const kavlo::config::ConfigFileError& error) {
    EXPECT_EQ(error.detail(), broken + ": line 3: neither a section, a key nor a comment");
  }
}

// The password keys: -p and KAVLO_PASSWORD first, then the host section's own key, then DEFAULT's;
// one key to a section, the built-in empty password of DEFAULT not counted; the exporter's host
// section alone. "false" as a command fails, so a case that must not run one names it.
TEST(Config, PasswordKeysByPrecedence) {
  // With `fails` set, `expected` holds the SettingError message instead of a password. With
  // `host_only` set, credentials are restricted to the host section, which drops -p,
  // KAVLO_PASSWORD and DEFAULT. The case then reads only [h]'s keys.
  const struct {
    const char* what;
    const char* ini;
    std::map<std::string, std::string> env;
    std::vector<std::string> words;  // before the device http://h
    std::string expected;            // the password, or with `fails` the SettingError's message
    bool fails = false;
    bool host_only = false;
  } cases[] = {
      {"DEFAULT's command", "[DEFAULT]\npassword_command = {dir}/pw.sh cmd-pw\n", {}, {}, "cmd-pw"},
      {"DEFAULT's file, from the file's directory",
       "[DEFAULT]\npassword_file = pw.txt\n",
       {},
       {},
       "file-pw"},
      {"the host's password over DEFAULT's command",
       "[DEFAULT]\npassword_command = false\n[h]\npassword = host-pw\n",
       {},
       {},
       "host-pw"},
      {"the host's empty password over DEFAULT's command",
       "[DEFAULT]\npassword_command = false\n[h]\npassword =\n",
       {},
       {},
       ""},
      {"the host's command over DEFAULT's password",
       "[DEFAULT]\npassword = default-pw\n[h]\npassword_command = {dir}/pw.sh cmd-pw\n",
       {},
       {},
       "cmd-pw"},
      {"the host's file over DEFAULT's command",
       "[DEFAULT]\npassword_command = false\n[h]\npassword_file = {dir}/pw.txt\n",
       {},
       {},
       "file-pw"},
      {"a section without a key falls through",
       "[DEFAULT]\npassword_file = pw.txt\n[h]\n",
       {},
       {},
       "file-pw"},
      {"a reference resolved through the host section",
       "[DEFAULT]\npassword_file = %(site)s.pw\n[h]\nsite = lab\n",
       {},
       {},
       "lab-pw"},
      {"KAVLO_PASSWORD over the host's command",
       "[h]\npassword_command = false\n",
       {{"KAVLO_PASSWORD", "env-pw"}},
       {},
       "env-pw"},
      {"an empty KAVLO_PASSWORD over DEFAULT's file",
       "[DEFAULT]\npassword_file = missing\n",
       {{"KAVLO_PASSWORD", ""}},
       {},
       ""},
      {"-p over KAVLO_PASSWORD and a command",
       "[h]\npassword_command = false\n",
       {{"KAVLO_PASSWORD", "env-pw"}},
       {"-p", "cli-pw"},
       "cli-pw"},
      {"DEFAULT's two keys",
       "[DEFAULT]\npassword =\npassword_command = {dir}/pw.sh x\n",
       {},
       {},
       "Section 'DEFAULT' sets password and password_command: a section sets at most one of "
       "password, password_command and password_file",
       true},
      {"the host's three keys",
       "[h]\npassword = a\npassword_command = b\npassword_file = c\n",
       {},
       {},
       "Section 'h' sets password, password_command and password_file: a section sets at most "
       "one of password, password_command and password_file",
       true},
      {"DEFAULT's two keys, unread below a host key",
       "[DEFAULT]\npassword = a\npassword_file = b\n[h]\npassword_file = pw.txt\n",
       {},
       {},
       "file-pw"},
      {"a file that is missing",
       "[h]\npassword_file = missing.pw\n",
       {},
       {},
       "Password file '{dir}/missing.pw' of section 'h' cannot be read: No such file or "
       "directory",
       true},
      {"a file whose first line is empty",
       "[h]\npassword_file = empty.pw\n",
       {},
       {},
       "Password file '{dir}/empty.pw' of section 'h' has an empty first line",
       true},
      {"the exporter: the host's command",
       "[h]\npassword_command = {dir}/pw.sh cmd-pw\n",
       {{"KAVLO_PASSWORD", "env-pw"}},
       {},
       "cmd-pw",
       false,
       true},
      {"the exporter: never DEFAULT's",
       "[DEFAULT]\npassword_command = false\n[h]\n",
       {},
       {},
       "",
       false,
       true},
      {"the exporter: the host's two keys",
       "[h]\npassword = a\npassword_file = pw.txt\n",
       {},
       {},
       "Section 'h' sets password and password_file: a section sets at most one of password, "
       "password_command and password_file",
       true,
       true},
  };
  // Each case gets its own directory, holding the script and the password files it may refer to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    // Only "{dir}" occurs in the INI text, so "{ini}" is given no path here.
    const std::string ini = dir.write("devices.ini", expand(c.ini, dir.path(), ""));
    // The script prints its first argument and a newline, so "pw.sh cmd-pw" yields "cmd-pw"; the
    // chmod on the next line makes it executable.
    const std::string script = dir.write("pw.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\"\n");
    ::chmod(script.c_str(), 0755);
    // Only the first line of a password file is used, and the expected "file-pw" shows that its
    // trailing "\r" is dropped as well.
    dir.write("pw.txt", "file-pw\r\nnext\n");
    dir.write("lab.pw", "lab-pw\n");
    // A first line that is empty is an error, even though a later line has text.
    dir.write("empty.pw", "\nnext\n");
    std::vector<std::string> words = {"-c", ini};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // The device and command come after the case's words, so options such as "-p" stay in front of
    // the device.
    words.insert(words.end(), {"http://h", "get"});
    const Options args = parsed(words);
    // The typed settings are taken from the parsed words; exporter cases then narrow the
    // credential source.
    kavlo::config::TypedSettings typed = kavlo::cli::typed_settings(args);
    if (c.host_only) {
      typed.credentials = kavlo::config::CredentialSource::host_section_only;
    }
    const Configuration configuration(args.conf, environment(c.env));
    // Expanded so that file paths in expected error messages match the case's own directory.
    const std::string expected = expand(c.expected, dir.path(), ini);
    if (c.fails) {
      KAVLO_EXPECT_THROW_MSG(static_cast<void>(configuration.resolve(args.device, typed)),
                             kavlo::config::SettingError, expected);
    } else {
      EXPECT_EQ(configuration.resolve(args.device, typed).credentials.password, expected);
    }
  }
}

// Failures outside the family keep their own types, for the driver to report as internal.
TEST(Config, OtherFailuresPassThrough) {
  const TempDir dir;
  // The 0xff byte sits at offset 17: "[DEFAULT]\n" is 10 bytes and "user = " is 7 more.
  const std::string bad_bytes = dir.write("bytes.ini", "[DEFAULT]\nuser = \xff\n");
  KAVLO_EXPECT_THROW_MSG(
      static_cast<void>(resolved(parsed({"-c", bad_bytes, "http://h", "get"}), environment({}))),
      IniEncodingError, bad_bytes + ": not valid UTF-8: byte 0xff at offset 17");

  // Section h has no "site", so the reference in DEFAULT's cert can't be filled in. That gives an
  // IniLookupError, unlike the case above where [h] sets site = lab.
  const std::string reference = dir.write("ref.ini", "[DEFAULT]\ncert = %(site)s/ca.pem\n[h]\n");
  KAVLO_EXPECT_THROW_MSG(
      static_cast<void>(resolved(parsed({"-c", reference, "http://h", "get"}), environment({}))),
      IniLookupError,
      "Bad value substitution: option 'cert' in section 'h' contains an interpolation key 'site' "
      "which is not a valid option name");

  // The unclosed bracket fails while the URL is split, with no configuration file involved at all.
  KAVLO_EXPECT_THROW_MSG(
      static_cast<void>(resolved(parsed({"http://[::1/", "get"}), environment({}))),
      kavlo::config::UrlSplitError, "Invalid IPv6 URL");
}

}  // namespace
