/*
 * Works out the help width: positive_columns checks the COLUMNS text, and terminal_width tries it
 * before asking the terminal by ioctl, with a fixed width as the last resort.
 */
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace kavlo::cmdline {

std::optional<std::size_t> positive_columns(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  // Trims both ends, so " +72\n" becomes "+72", then drops the sign, which from_chars would not
  // accept.
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Unread text or an empty string (for example "+" alone) is refused before the range error is
  // looked at, so "99x" is not taken as huge.
  if (end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<std::size_t>::max();  // still a positive integer
  }
  if (error != std::errc() || value == 0) {
    return std::nullopt;
  }
  return value;
}

std::size_t terminal_width() {
  // Read once per run, before anything else could change the environment.
  if (const char* columns = std::getenv("COLUMNS")) {  // NOLINT(concurrency-mt-unsafe)
    if (const std::optional<std::size_t> value = positive_columns(columns)) {
      return *value;
    }
  }
  winsize size{};
  // ioctl fails when the standard output is no terminal, for example when it goes to a file; a
  // zero width is skipped too.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace kavlo::cmdline
