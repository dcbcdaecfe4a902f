#pragma once

// The names that tests/support/slow_lookup_shim.cpp looks up slowly, for tests whose processes
// run with it preloaded (kavlo_add_test(... SLOW_LOOKUP)), and the environment that preloads it
// into a child process.

#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>

namespace kavlo::test {

/// Found after 8 seconds, as 127.0.0.1: a lookup that outlasts any deadline of a test.
inline constexpr const char* slow_host = "slow.kavlo.test";
inline constexpr std::chrono::seconds slow_host_delay{8};
/// Like slow_host, a different name for each `n`: the shim looks up every name under slow_host
/// as slowly.
[[nodiscard]] inline std::string numbered_slow_host(std::size_t n) {
  // Appended: "m" + text makes GCC 12 warn (-Wrestrict) of an overlap that can't happen.
  return std::string("m").append(std::to_string(n)).append(".").append(slow_host);
}
/// Found after 1 second, as 127.0.0.1: a lookup that ends while a test still runs.
inline constexpr const char* late_host = "late.kavlo.test";
inline constexpr std::chrono::seconds late_host_delay{1};

/// Whether this process runs with the shim preloaded.
[[nodiscard]] inline bool slow_lookup_shim_loaded() {
  return ::dlsym(RTLD_DEFAULT, "kavlo_test_slow_lookup_shim") != nullptr;
}

/// Settings for a child process that preload the shim at `shim`. AddressSanitizer wants to come
/// first among a process's libraries, which a preloaded library changes; the shim needs none of
/// it, so the check is switched off.
[[nodiscard]] inline std::map<std::string, std::string> slow_lookup_environment(
    const std::string& shim) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", shim},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

}  // namespace kavlo::test
