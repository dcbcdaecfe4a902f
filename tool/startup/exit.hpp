#pragma once

// Ending the process once a run is done, without the ordinary exit's teardown.

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KAVLO_EXIT_WITH_TEARDOWN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVLO_EXIT_WITH_TEARDOWN 1
#endif
#endif

namespace kavlo::cli {

/// Ends the process with `status`. Called when the run's main function has returned: every
/// output is flushed and every object of the run is gone. The ordinary exit would go on to tear
/// down OpenSSL's tables and the static objects, a tenth of an HTTPS run spent giving back memory
/// that the end of the process gives back anyway.
[[noreturn]] inline void exit_without_teardown(int status) {
#ifdef KAVLO_EXIT_WITH_TEARDOWN
  // LeakSanitizer checks at exit: it needs the ordinary exit to run.
  std::exit(status);
#else
  std::_Exit(status);
#endif
}

}  // namespace kavlo::cli
