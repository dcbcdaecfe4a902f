# Debian packages with CPack (`cpack -G DEB` in the build directory), one per install component:
#   kavlo          the programs, man pages, completion, documents and kavlo-exporter's systemd
#                  unit, which it neither enables nor starts (component runtime);
#                  with BUILD_SHARED_LIBS, libkavlo.so.N too
#   libkavlo-dev   headers, the library to link, the CMake package and kavlo.pc (development)
# The packages install under /usr, and only a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# makes them: the prefix is built into what is installed (Debian's lib/<triplet> layout, zsh's
# completion folder, the programs' rpath). cpack refuses another build, saying how to configure
# one that it takes (cmake/KavloCPackChecks.cmake.in).
#
# The programs' package dependencies come from dpkg-shlibdeps, which reads the libraries that
# the binaries load. A static library and headers load nothing, so the development package
# depends on the Debian packages that hold what its CMake package and kavlo.pc find for
# consumers; dpkg-query names them from the files found at configure time.
include_guard(GLOBAL)

if(NOT KAVLO_INSTALL)
  return()
endif()

# kavlo_owning_package(<variable> <path>): the Debian package that installed <path>, or nothing.
function(kavlo_owning_package variable path)
  set(${variable} "" PARENT_SCOPE)
  find_program(KAVLO_DPKG_QUERY dpkg-query)
  if(NOT KAVLO_DPKG_QUERY OR NOT EXISTS "${path}")
    return()
  endif()
  file(REAL_PATH "${path}" real_path)
  foreach(candidate IN ITEMS "${path}" "${real_path}")
    execute_process(
      COMMAND ${KAVLO_DPKG_QUERY} --search "${candidate}"
      OUTPUT_VARIABLE owners
      ERROR_QUIET
      RESULT_VARIABLE status)
    # "nlohmann-json3-dev: /usr/share/cmake/..."; an architecture may follow the name.
    if(status EQUAL 0 AND owners MATCHES "^([a-z0-9][a-z0-9+.-]+)(:[a-z0-9]+)?: ")
      set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The Debian revision of the packages: 1 for each new version, counted up when only the
# packaging changes.
set(KAVLO_DEBIAN_REVISION 1)

set(kavlo_dev_depends "")
kavlo_owning_package(kavlo_json_package "${nlohmann_json_CONFIG}")
if(kavlo_json_package)
  list(APPEND kavlo_dev_depends "${kavlo_json_package} (>= 3.10)")
endif()
if(KAVLO_STATIC_LIBRARY)
  # A program that links the static library links OpenSSL itself, so it needs its headers
  # and link names; FindOpenSSL sets OPENSSL_INCLUDE_DIR.
  kavlo_owning_package(kavlo_ssl_package "${OPENSSL_INCLUDE_DIR}/openssl/ssl.h")
  if(kavlo_ssl_package)
    list(APPEND kavlo_dev_depends "${kavlo_ssl_package}")
  endif()
else()
  # The link name libkavlo.so points into the runtime package.
  list(APPEND kavlo_dev_depends "kavlo (= ${PROJECT_VERSION}-${KAVLO_DEBIAN_REVISION})")
endif()
list(JOIN kavlo_dev_depends ", " kavlo_dev_depends)

set(CPACK_PACKAGE_NAME "kavlo")
set(CPACK_PACKAGE_VENDOR "The Kavlo developers")
set(CPACK_PACKAGE_CONTACT "Kavlo developers <kavlo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://example.org/kavlo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# Installed with DESTDIR into its staging directory, so that CMAKE_INSTALL_PREFIX stays the
# package's prefix for what is made at install time (the exporter's unit).
set(CPACK_SET_DESTDIR ON)
set(KAVLO_PACKAGED_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/KavloCPackChecks.cmake.in
               ${PROJECT_BINARY_DIR}/KavloCPackChecks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/KavloCPackChecks.cmake")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages (cpack) need -DCMAKE_INSTALL_PREFIX=/usr; this build installs "
                 "into ${CMAKE_INSTALL_PREFIX}")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # name_version-revision_architecture.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KAVLO_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files owned by root whatever the user who builds the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "kavlo")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# Debian takes the synopsis line from CPACK_PACKAGE_DESCRIPTION_SUMMARY for every package.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    [[The command-line tool kavlo reads the state of a Kavlo device's power
outputs (get), switches them (set) and shows the device's description
(info), over the device's JSON API on HTTP or HTTPS, with credentials from
the command line, the environment or an INI configuration file.

kavlo-exporter serves the devices' figures to Prometheus as a multi-target
exporter, with a systemd unit that is installed but not enabled.

kavlo-sim simulates such a device, for tests, demonstrations and scripts.]])
if(KAVLO_STATIC_OPENSSL AND KAVLO_STATIC_TOOL AND NOT KAVLO_SANITIZE)
  # dpkg-shlibdeps sees no libssl then, so the package says it itself.
  string(APPEND CPACK_COMPONENT_RUNTIME_DESCRIPTION [[

This build of kavlo carries its own copy of OpenSSL (KAVLO_STATIC_OPENSSL):
security updates of the system's OpenSSL reach it only when it is rebuilt.]])
  message(WARNING "KAVLO_STATIC_OPENSSL: the kavlo package carries its own copy of OpenSSL, which "
                  "security updates of the system's OpenSSL don't reach")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libkavlo-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${kavlo_dev_depends}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    [[The C++20 library of Kavlo, for programs that read and switch the outputs
of Kavlo devices and read their description: its headers, the library to
link, a CMake package (find_package(kavlo)) and a pkg-config file
(kavlo.pc).]])

include(CPack)
