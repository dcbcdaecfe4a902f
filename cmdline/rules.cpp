/*
 * Joins option flags for error messages and builds the help option that each level shares.
 */
#include "rules.hpp"

namespace kavlo::cmdline {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      joined += separator;
    }
    joined += parts[i];
  }
  return joined;
}

// No metavar, so it takes no value, and a null callback: Special::help alone gives it its effect.
OptionRule help_option() {
  return {{"-h", "--help"}, "", "show this help message and exit", nullptr, Special::help};
}

}  // namespace kavlo::cmdline
