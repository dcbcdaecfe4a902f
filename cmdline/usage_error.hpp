#pragma once

// The one error of a command line that can't be used; every program ends with status 2 on it.

#include <stdexcept>

namespace kavlo::cmdline {

/// A command line that doesn't fit: an unknown option, a missing or bad value, options that
/// don't go together. The message says what is wrong, without the program's name.
class UsageError : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

}  // namespace kavlo::cmdline
