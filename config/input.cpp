#include "config/input.hpp"

#include <cstdlib>

namespace kavlo::config {

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // No program that uses it changes its environment, so any thread may read it.
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

}  // namespace kavlo::config
