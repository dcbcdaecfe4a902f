#pragma once

// The password a configuration names rather than holds: the first line that a command prints, or
// the first line of a file. Messages name the section, the program or the path and what went
// wrong, never what the command printed or the file holds.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/errors.hpp"

namespace kavlo::config {

/// The longest first line taken as a password, in bytes.
inline constexpr std::size_t max_password_line = std::size_t{64} * 1024;

/// How long a password command may take, and that bound as messages show it ("10", "0.5").
struct CommandTimeout {
  std::chrono::milliseconds duration{std::chrono::seconds(10)};
  std::string text = "10";
};

/// The first line of the standard output of `command`, a program and its arguments split on
/// blanks (no quoting), the program found on PATH as execvp finds it. It runs in a process group
/// of its own with no input, its standard error the caller's; past `timeout` the group is killed.
/// Throws SettingError naming `section` and the program when the command can't be started, exits
/// other than with status 0, is killed by a signal, takes longer than `timeout` or prints an
/// empty first line.
[[nodiscard]] std::string run_password_command(const std::string& command, std::string_view section,
                                               const CommandTimeout& timeout);

/// The first line of the file at `path`. Throws SettingError naming `section` and the path when
/// the file can't be read or its first line is empty.
[[nodiscard]] std::string read_password_file(const std::string& path, std::string_view section);

/// The results of the password commands of one configuration: each distinct command of a section
/// runs once, however many devices use it, and its failure is kept as well as its password.
/// Safe to use from several threads; a command's first caller runs it while the others wait.
class PasswordCommands {
 public:
  /// What run_password_command gives for `command` of `section`, run on the first call only.
  [[nodiscard]] std::string password(const std::string& command, const std::string& section,
                                     const CommandTimeout& timeout);

 private:
  struct Result {
    std::once_flag once;
    std::string password;
    std::optional<std::string> failure;  ///< the SettingError's message
  };

  std::mutex mutex_;  // guards the map; each result is then settled by its once flag
  std::map<std::pair<std::string, std::string>, Result> results_;
};

}  // namespace kavlo::config
