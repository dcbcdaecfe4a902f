#include <cstdlib>

#include "driver.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KAVLO_EXIT_WITH_TEARDOWN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVLO_EXIT_WITH_TEARDOWN 1
#endif
#endif

int main(int argc, char** argv) {
#ifdef KAVLO_EXIT_WITH_TEARDOWN
  // LeakSanitizer checks at exit: it needs the ordinary exit to run.
  return kavlo::cli::main(argc, argv);
#else
  // When main returns, every output is flushed and every object of the run is gone. The ordinary
  // exit would go on to tear down OpenSSL's tables and the static objects, a tenth of an HTTPS
  // run spent giving back memory that the end of the process gives back anyway.
  std::_Exit(kavlo::cli::main(argc, argv));
#endif
}
