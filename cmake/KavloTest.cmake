include(GoogleTest)
find_package(GTest REQUIRED)

# kavlo_add_test(<name> SOURCES <files...> [LIBS <targets...>] [SLOW_LOOKUP])
# Builds one test executable from one unit's test file and registers its cases with CTest.
# SLOW_LOOKUP runs the cases with the name server stand-in of tests/support preloaded
# (support/slow_lookup.hpp names its slow names), and gives the test its path as
# KAVLO_SLOW_LOOKUP_SHIM for the processes it starts.
function(kavlo_add_test name)
  cmake_parse_arguments(ARG "SLOW_LOOKUP" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        kavlo_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(properties TIMEOUT 120)
  if(ARG_SLOW_LOOKUP)
    kavlo_use_slow_lookup(${name})
    # AddressSanitizer would refuse a process whose first library isn't its own.
    list(APPEND properties ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:kavlo_slow_lookup>"
         ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# kavlo_use_slow_lookup(<target>): the target gets the name server stand-in's path as
# KAVLO_SLOW_LOOKUP_SHIM, to preload it into the processes it starts.
function(kavlo_use_slow_lookup target)
  add_dependencies(${target} kavlo_slow_lookup)
  target_compile_definitions(${target}
                             PRIVATE KAVLO_SLOW_LOOKUP_SHIM="$<TARGET_FILE:kavlo_slow_lookup>")
endfunction()
