# Install rules, in the GNU layout:
#   bin/                      kavlo, kavlo-sim, kavlo-exporter
#   include/kavlo/            the public headers, the generated version.hpp among them
#   lib/                      libkavlo.a, or libkavlo.so.X.Y.Z with its soname link when
#                             BUILD_SHARED_LIBS is on
#   lib/cmake/kavlo/          the CMake package: find_package(kavlo CONFIG) gives kavlo::kavlo
#   lib/pkgconfig/kavlo.pc    the same for pkg-config
#   share/man/man1/           kavlo(1), kavlo-sim(1), kavlo-exporter(1)
#   lib/systemd/system/       kavlo-exporter.service (installed, never enabled)
#   share/bash-completion/    bash completion for kavlo and kavlo-sim
#   share/zsh/vendor-completions/ (share/zsh/site-functions/ outside /usr), share/fish/
#                             zsh and fish completion
#   share/doc/kavlo/          README.md, CHANGELOG.md, LICENSE
#   share/doc/kavlo/monitoring/ kavlo.rules.yml (Prometheus alerts), kavlo-dashboard.json (Grafana)
#
# Two components, which the Debian packages follow (cmake/KavloPackaging.cmake):
#   runtime      the programs, a shared library itself, man pages, completion, documents
#   development  headers, the static library or the shared library's link name, both packages
include_guard(GLOBAL)

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(KAVLO_INSTALL "Generate Kavlo's install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT KAVLO_INSTALL)
  return()
endif()

get_target_property(kavlo_library_type kavlo TYPE)
if(kavlo_library_type STREQUAL "STATIC_LIBRARY")
  set(KAVLO_STATIC_LIBRARY ON)
else()
  set(KAVLO_STATIC_LIBRARY OFF)
endif()

set(KAVLO_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kavlo")
set(KAVLO_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# ---------------------------------------------------------------------------------------------
# The library, its headers and its packages for consumers.

install(
  TARGETS kavlo
  EXPORT kavloTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The directory holds the public headers and nothing else; version.hpp is made at configure time.
install(
  DIRECTORY ${PROJECT_SOURCE_DIR}/library/include/kavlo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING
  PATTERN "*.hpp")
install(FILES ${PROJECT_BINARY_DIR}/library/include/kavlo/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavlo COMPONENT development)

install(
  EXPORT kavloTargets
  NAMESPACE kavlo::
  DESTINATION ${KAVLO_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/kavloConfig.cmake.in ${PROJECT_BINARY_DIR}/kavloConfig.cmake
  INSTALL_DESTINATION ${KAVLO_CMAKE_PACKAGE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kavloConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kavloConfig.cmake ${PROJECT_BINARY_DIR}/kavloConfigVersion.cmake
        DESTINATION ${KAVLO_CMAKE_PACKAGE_DIR} COMPONENT development)

# kavlo.pc finds its prefix from its own place, so that an installed tree can be moved (an
# unpacked .deb, `cmake --install --prefix`) and still work.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KAVLO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KAVLO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KAVLO_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH kavlo_pc_up "/${KAVLO_PKGCONFIG_DIR}" "/") # such as "../../"
  set(KAVLO_PC_PREFIX "\${pcfiledir}/${kavlo_pc_up}")
  string(REGEX REPLACE "/$" "" KAVLO_PC_PREFIX "${KAVLO_PC_PREFIX}")
  set(KAVLO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KAVLO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(KAVLO_STATIC_LIBRARY)
  # A static library brings its own dependencies for the final link.
  set(KAVLO_PC_REQUIRES_PRIVATE "openssl")
  set(KAVLO_PC_LIBS_PRIVATE "-pthread")
else()
  set(KAVLO_PC_REQUIRES_PRIVATE "")
  set(KAVLO_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kavlo.pc.in ${PROJECT_BINARY_DIR}/kavlo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kavlo.pc DESTINATION ${KAVLO_PKGCONFIG_DIR}
        COMPONENT development)

# An installed program finds a shared libkavlo next to it, unless the library lands in a
# directory that the linker searches anyway (as /usr/lib/<triplet> for a Debian package).
if(NOT KAVLO_STATIC_LIBRARY AND NOT CMAKE_INSTALL_RPATH)
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH kavlo_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}"
         "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(kavlo_program_rpath "$ORIGIN/${kavlo_bin_to_lib}")
  endif()
endif()

# ---------------------------------------------------------------------------------------------
# The programs, their man pages and completion.

foreach(program_target IN ITEMS kavlo_tool kavlo-sim kavlo-exporter)
  if(TARGET ${program_target})
    install(TARGETS ${program_target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                                              COMPONENT runtime)
    if(kavlo_program_rpath)
      set_target_properties(${program_target} PROPERTIES INSTALL_RPATH "${kavlo_program_rpath}")
    endif()
  endif()
endforeach()

include(KavloManPages)

# Completion goes where each shell looks by itself. Debian's zsh has both of its directories in
# fpath: vendor-completions for what packages install under /usr, site-functions for local
# installs. fish reads vendor_completions.d under each of $XDG_DATA_DIRS.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kavlo_zsh_default_dir "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
else()
  set(kavlo_zsh_default_dir "${CMAKE_INSTALL_DATADIR}/zsh/site-functions")
endif()
set(KAVLO_ZSH_COMPLETION_DIR "${kavlo_zsh_default_dir}"
    CACHE STRING "Where zsh completion is installed, relative to the prefix")
set(KAVLO_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d"
    CACHE STRING "Where fish completion is installed, relative to the prefix")
set(KAVLO_FISH_CONF_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_conf.d"
    CACHE STRING "Where fish's start-up snippet for the completion is installed, relative to the prefix")
# The snippet finds the completion from where it is itself, so that the tree can be moved.
file(RELATIVE_PATH KAVLO_FISH_CONF_TO_COMPLETION "/prefix/${KAVLO_FISH_CONF_DIR}"
     "/prefix/${KAVLO_FISH_COMPLETION_DIR}")
configure_file(${PROJECT_SOURCE_DIR}/completion/kavlo-conf.fish.in
               ${PROJECT_BINARY_DIR}/completion/conf.d/kavlo.fish @ONLY)

if(TARGET kavlo_tool)
  install(FILES ${PROJECT_BINARY_DIR}/completion/kavlo.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kavlo
          COMPONENT runtime)
  install(FILES ${PROJECT_BINARY_DIR}/completion/_kavlo DESTINATION ${KAVLO_ZSH_COMPLETION_DIR}
          COMPONENT runtime)
  install(FILES ${PROJECT_BINARY_DIR}/completion/kavlo.fish DESTINATION ${KAVLO_FISH_COMPLETION_DIR}
          COMPONENT runtime)
  install(FILES ${PROJECT_BINARY_DIR}/completion/conf.d/kavlo.fish DESTINATION ${KAVLO_FISH_CONF_DIR}
          COMPONENT runtime)
endif()
if(TARGET kavlo-sim)
  install(FILES ${PROJECT_BINARY_DIR}/completion/kavlo-sim.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kavlo-sim
          COMPONENT runtime)
  install(FILES ${PROJECT_BINARY_DIR}/completion/_kavlo-sim DESTINATION ${KAVLO_ZSH_COMPLETION_DIR}
          COMPONENT runtime)
  install(FILES ${PROJECT_BINARY_DIR}/completion/kavlo-sim.fish
          DESTINATION ${KAVLO_FISH_COMPLETION_DIR} COMPONENT runtime)
endif()

# The exporter's systemd unit. Nothing enables or starts it: the packages have no maintainer
# scripts, so an operator chooses when it runs. Its ExecStart names the program where it is
# installed, so the unit is made at install time, for the prefix given then (`cmake --install
# --prefix`), not the one configured. DESTDIR, as cpack uses it, stays out of the path.
if(TARGET kavlo-exporter)
  configure_file(${PROJECT_SOURCE_DIR}/exporter/kavlo-exporter.service.in
                 ${PROJECT_BINARY_DIR}/kavlo-exporter.service.in COPYONLY)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(kavlo_unit_bindir "${CMAKE_INSTALL_BINDIR}")
  else()
    set(kavlo_unit_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  install(
    CODE "set(CMAKE_INSTALL_FULL_BINDIR \"${kavlo_unit_bindir}\")
# A folder for each prefix, so that installs into two prefixes at once don't share the file.
string(MD5 kavlo_unit_key \"\${CMAKE_INSTALL_PREFIX}\")
set(kavlo_unit \"${PROJECT_BINARY_DIR}/install-unit/\${kavlo_unit_key}/kavlo-exporter.service\")
configure_file(\"${PROJECT_BINARY_DIR}/kavlo-exporter.service.in\" \"\${kavlo_unit}\" @ONLY)
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
     FILES \"\${kavlo_unit}\")"
    COMPONENT runtime)
  # Alert rules and a Grafana dashboard for its figures, to copy into Prometheus and Grafana.
  install(FILES ${PROJECT_SOURCE_DIR}/exporter/monitoring/kavlo.rules.yml
                ${PROJECT_SOURCE_DIR}/exporter/monitoring/kavlo-dashboard.json
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/monitoring COMPONENT runtime)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
