include(GoogleTest)
find_package(GTest REQUIRED)

# kavlo_test_part(<var>): the part of the project whose tests the calling folder holds, the first
# folder below tests/ (tests/tool/startup/ holds tests of the tool). Every CTest name starts with
# it and a dot, so that `ctest -R '^tool\.'` runs the tests of one part; a folder that registers
# tests with add_test names them with it too.
function(kavlo_test_part var)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" part "${folder}")
  if(part STREQUAL "" OR part STREQUAL "..")
    message(FATAL_ERROR "tests are registered in a folder below tests/, not in "
                        "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(${var} "${part}" PARENT_SCOPE)
endfunction()

# kavlo_add_test(<name> SOURCES <files...> [LIBS <targets...>] [SLOW_LOOKUP])
# Builds one test executable from one unit's test file and registers its cases with CTest, each
# as <part>.Suite.Case (kavlo_test_part). A parameterised case is named by its suite's name
# generator alone, without the parameter's printed value, so that its name stays the same from
# build to build.
# SLOW_LOOKUP runs the cases with the name server stand-in of tests/support preloaded
# (support/slow_lookup.hpp names its slow names), and gives the test its path as
# KAVLO_SLOW_LOOKUP_SHIM for the processes it starts.
function(kavlo_add_test name)
  cmake_parse_arguments(ARG "SLOW_LOOKUP" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        kavlo_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  kavlo_test_part(part)
  set(properties TIMEOUT 120)
  if(ARG_SLOW_LOOKUP)
    kavlo_use_slow_lookup(${name})
    # AddressSanitizer would refuse a process whose first library isn't its own.
    list(APPEND properties ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:kavlo_slow_lookup>"
         ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${part}." NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# kavlo_use_slow_lookup(<target>): the target gets the name server stand-in's path as
# KAVLO_SLOW_LOOKUP_SHIM, to preload it into the processes it starts.
function(kavlo_use_slow_lookup target)
  add_dependencies(${target} kavlo_slow_lookup)
  target_compile_definitions(${target}
                             PRIVATE KAVLO_SLOW_LOOKUP_SHIM="$<TARGET_FILE:kavlo_slow_lookup>")
endfunction()

# kavlo_timing_tests(<target> <case>...): labels the named cases of <target>'s tests "timing":
# those whose result could depend on how fast the machine is, since they wait, time out or bound
# how long something takes. scripts/ci-stress.sh runs them again while stress-ng keeps every core
# busy (ctest -L timing). A case is named as CTest lists it without the part (Suite.Case); "*"
# matches any text (Suite.*). One line per test is enough; a name that matches nothing is
# reported when CTest reads the tests.
function(kavlo_timing_tests target)
  kavlo_test_part(part)
  set(patterns "")
  foreach(name IN LISTS ARGN)
    string(REPLACE "." "\\." pattern "${part}.${name}")
    string(REPLACE "*" ".*" pattern "${pattern}")
    string(APPEND patterns " [==[${pattern}]==]")
  endforeach()
  # Read after the include file of gtest_discover_tests, which sets <target>_TESTS to the cases.
  string(MD5 id "${ARGN}")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_timing_${id}.cmake")
  file(
    WRITE "${file}"
    "if(DEFINED ${target}_TESTS)
  foreach(kavlo_pattern IN ITEMS${patterns})
    set(kavlo_found OFF)
    foreach(kavlo_test IN LISTS ${target}_TESTS)
      if(kavlo_test MATCHES \"^\${kavlo_pattern}$\")
        set_tests_properties(\"\${kavlo_test}\" PROPERTIES LABELS timing)
        set(kavlo_found ON)
      endif()
    endforeach()
    if(NOT kavlo_found)
      message(WARNING \"${target}: no test matches '\${kavlo_pattern}' to label timing\")
    endif()
  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
