#pragma once

// What the fuzz targets share: a check that ends the run loudly, so that libFuzzer (or the replay
// of the kept inputs) reports the input that broke a property.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kavlo::fuzz {

/// Aborts with `what` when `condition` is false; the input at hand is then kept as a crash.
inline void require(bool condition, std::string_view what) {
  if (!condition) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

/// The input as text; libFuzzer hands out bytes.
[[nodiscard]] inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kavlo::fuzz
