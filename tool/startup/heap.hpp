#pragma once

// Faulting in, at once, the heap that a run is about to fill.

#include <cstddef>

namespace kavlo::cli {

/// The heap that OpenSSL's start-up takes on a client's first HTTPS exchange, in many small
/// blocks (its algorithm tables and name maps), rounded up.
inline constexpr std::size_t tls_start_heap = std::size_t{640} * 1024;

/// Makes sure that the next `bytes` of the heap are mapped, with one system call, instead of a
/// page fault at the first write of each page. Memory that a run would not have used stays
/// mapped, so ask only for what is about to be used. Does nothing where the C library or the
/// kernel can't (not glibc; Linux before 5.14).
void prefault_heap(std::size_t bytes);

}  // namespace kavlo::cli
