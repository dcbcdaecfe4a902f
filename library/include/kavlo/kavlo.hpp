#pragma once

/// The one header a Kavlo user includes: the device interface, the JSON device client under the
/// name `Kavlo`, the fleet, its confirmed switching and its TLS cache, actions, output records,
/// the error family and the kinds of failure, the escaping of texts for display and the writing of
/// JSON values as text.

#include "kavlo/action.hpp"            // IWYU pragma: export
#include "kavlo/action_map.hpp"        // IWYU pragma: export
#include "kavlo/big_integer.hpp"       // IWYU pragma: export
#include "kavlo/confirm.hpp"           // IWYU pragma: export
#include "kavlo/device.hpp"            // IWYU pragma: export
#include "kavlo/escape.hpp"            // IWYU pragma: export
#include "kavlo/exceptions.hpp"        // IWYU pragma: export
#include "kavlo/exchange.hpp"          // IWYU pragma: export
#include "kavlo/failure_kind.hpp"      // IWYU pragma: export
#include "kavlo/filtered_outputs.hpp"  // IWYU pragma: export
#include "kavlo/fleet.hpp"             // IWYU pragma: export
#include "kavlo/json_device.hpp"       // IWYU pragma: export
#include "kavlo/json_text.hpp"         // IWYU pragma: export
#include "kavlo/output.hpp"            // IWYU pragma: export
#include "kavlo/redact.hpp"            // IWYU pragma: export
#include "kavlo/tls_cache.hpp"         // IWYU pragma: export
#include "kavlo/version.hpp"           // IWYU pragma: export

namespace kavlo {

/// The library's public name for the JSON device client.
using Kavlo = JsonDevice;

}  // namespace kavlo
