#pragma once

// The protocol unit, for the in-process benchmarks (bench/), which time it without HTTP. Internal:
// not installed, not for programs, and it may change with the library's sources.

#include "../../src/protocol.hpp"
