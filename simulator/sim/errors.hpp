#pragma once

// The failures kavlo-sim reports itself. Each carries a message meant for the user.

#include <stdexcept>

#include "cmdline/usage_error.hpp"

namespace kavlo::sim {

/// A command line that can't be used: an unknown option, a missing or bad value, a users file
/// without users. Exit status 2.
using UsageError = cmdline::UsageError;

/// A failure while setting up or running the simulator: a file that can't be read or written,
/// an address that can't be listened on. Exit status 1.
class SetupError : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

/// A stop asked for (by --stop-after) while the simulator was still starting: no device was
/// announced. Exit status 0, as for any stop.
class StoppedBeforeReady : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

/// A failure of the TLS library while making or loading certificates and keys.
class TlsError : public SetupError {
 public:
  using Base = SetupError;
  using Base::Base;
};

/// A control document that the device refuses (status 400); the message says what is wrong.
class ControlError : public std::runtime_error {
 public:
  using Base = std::runtime_error;
  using Base::Base;
};

}  // namespace kavlo::sim
