#pragma once

// The write-access guard of every device and of the fleet's writes.

#include "kavlo/exceptions.hpp"

namespace kavlo::detail {

/// Throws AuthError "cannot write, without write access" unless `write_access`.
inline void check_write_access(bool write_access) {
  if (!write_access) {
    throw AuthError(AuthError::Cause::permission, "cannot write, without write access");
  }
}

}  // namespace kavlo::detail
