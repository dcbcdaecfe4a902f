// How the tool reports the configuration's faults: as it reported them when the configuration
// was its own, message and trace alike.

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/errors.hpp"
#include "config/ini.hpp"
#include "config/url_split.hpp"
#include "tool/report.hpp"

namespace {

using kavlo::cli::failure_line;

TEST(Report, ConfigurationFaultsKeepTheirLinesAndTraceKinds) {
  // Each case pairs a failure with the line that failure_line should give and the kind that the
  // trace should name.
  const struct {
    std::exception_ptr failure;
    const char* line;
    const char* kind;
  } cases[] = {
      {std::make_exception_ptr(kavlo::config::ConfigFileError("Failed reading config (OSError)")),
       "Failed reading config (OSError)", "kavlo::KavloException"},
      {std::make_exception_ptr(kavlo::config::SettingError("Invalid timeout 'x'")),
       "Invalid timeout 'x'", "kavlo::KavloException"},
      {std::make_exception_ptr(kavlo::config::GroupError("Group 'g' lists no devices")),
       "Group 'g' lists no devices", "kavlo::KavloException"},
      // The faults of loads, which came later, under their own names.
      {std::make_exception_ptr(kavlo::config::LoadError("Load 'l' names no outputs")),
       "Load 'l' names no outputs", "kavlo::config::LoadError"},
      {std::make_exception_ptr(kavlo::config::SectionKindError("Section 's' is ...")),
       "Section 's' is ...", "kavlo::config::SectionKindError"},
      {std::make_exception_ptr(kavlo::config::IniLookupError("No section: 'h'")),
       "Internal error:  No section: 'h'", "kavlo::cli::IniLookupError"},
      {std::make_exception_ptr(kavlo::config::IniEncodingError("f: not valid UTF-8")),
       "Internal error:  f: not valid UTF-8", "kavlo::cli::IniEncodingError"},
      {std::make_exception_ptr(kavlo::config::UrlSplitError("Invalid IPv6 URL")),
       "Internal error:  Invalid IPv6 URL", "kavlo::cli::UrlSplitError"},
      // The library's own and other failures, as ever.
      {std::make_exception_ptr(kavlo::AuthError("Invalid Username or Password")),
       "Invalid Username or Password", "kavlo::AuthError"},
      {std::make_exception_ptr(std::runtime_error("r")), "Internal error:  r",
       "std::runtime_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The ini, URL-split and std::runtime_error cases gain an "Internal error:  " prefix, two
    // spaces included, while the rest keep their message as it is.
    EXPECT_EQ(failure_line(c.failure), c.line);
    // A fresh trace for each case, so steps noted in earlier cases do not appear.
    kavlo::cli::Trace trace;
    // The one noted step is printed under the trace's heading, indented by two spaces.
    trace.note("reading the configuration");
    std::ostringstream printed;
    kavlo::cli::print_trace(trace, c.failure, printed);
    std::string message;
    // The message is taken from what(), so the expected last line holds exactly what the exception
    // carries, without the prefix that failure_line may add.
    try {
      std::rethrow_exception(c.failure);
    } catch (const std::exception& error) {
      message = error.what();
    }
    // The trace ends with the kind, then ": " and what(). ConfigFileError, SettingError and
    // GroupError all print as kavlo::KavloException, while the others keep their own names, with
    // the ini and URL-split errors under kavlo::cli.
    EXPECT_EQ(printed.str(), "Trace (most recent step last):\n  reading the configuration\n" +
                                 std::string(c.kind) + ": " + message + "\n");
  }
}

}  // namespace
