# Sanitizer and fuzzing instrumentation for every target of the build.
#
# KAVLO_SANITIZE=ON builds everything (library, tool, simulator, tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any report ends the process: nothing is recovered from, so a test
# that meets one fails. Leak checking comes with AddressSanitizer (LeakSanitizer).
#
# KAVLO_BUILD_FUZZERS=ON (clang only) adds libFuzzer's coverage instrumentation to every target,
# on top of the sanitizers, and builds the fuzz targets of tests/fuzz.
#
# The flags are set for the whole directory tree on purpose: a sanitizer only works when every
# object of a program is built with it.

option(KAVLO_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KAVLO_BUILD_FUZZERS "Build the libFuzzer targets (needs clang; implies KAVLO_SANITIZE)" OFF)

if(KAVLO_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KAVLO_BUILD_FUZZERS needs clang (libFuzzer); set CMAKE_CXX_COMPILER=clang++")
  endif()
  set(KAVLO_SANITIZE ON CACHE BOOL "" FORCE)
endif()

if(KAVLO_SANITIZE)
  set(_kavlo_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
  # Clang 14 fails to compile C++20 coroutines (the library's exchanges) with UBSan's function
  # check: "Cannot represent a difference across sections".
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND _kavlo_sanitizers -fno-sanitize=function)
  endif()
  add_compile_options(${_kavlo_sanitizers})
  add_link_options(${_kavlo_sanitizers})
endif()

if(KAVLO_BUILD_FUZZERS)
  # Coverage for every object; only the fuzz targets link libFuzzer's main (-fsanitize=fuzzer).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
