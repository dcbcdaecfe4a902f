# Man pages kavlo(1), kavlo-sim(1) and kavlo-exporter(1), made from docs/man/*.1.in with the project's version and
# a date (SOURCE_DATE_EPOCH, when set, keeps the date reproducible), gzipped as Debian wants them,
# and installed to share/man/man1. tests/install checks them against the programs' --help.
include_guard(GLOBAL)
include(GNUInstallDirs)

string(TIMESTAMP KAVLO_MAN_DATE "%Y-%m-%d" UTC)
find_program(KAVLO_GZIP gzip)

set(kavlo_man_outputs "")
foreach(page IN ITEMS kavlo kavlo-sim kavlo-exporter)
  if(page STREQUAL "kavlo")
    set(page_target kavlo_tool)
  elseif(page STREQUAL "kavlo-exporter")
    set(page_target kavlo-exporter)
  else()
    set(page_target kavlo-sim)
  endif()
  if(NOT TARGET ${page_target})
    continue()
  endif()
  set(page_source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.in)
  set(page_file ${PROJECT_BINARY_DIR}/man/${page}.1)
  configure_file(${page_source} ${page_file} @ONLY)
  if(KAVLO_GZIP)
    # -n leaves the name and time out of the archive, so the same page gives the same bytes.
    add_custom_command(
      OUTPUT ${page_file}.gz
      COMMAND ${KAVLO_GZIP} -9 -n -k -f ${page_file}
      DEPENDS ${page_file}
      COMMENT "Compressing the man page ${page}(1)"
      VERBATIM)
    list(APPEND kavlo_man_outputs ${page_file}.gz)
    install(FILES ${page_file}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  else()
    install(FILES ${page_file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endforeach()
if(kavlo_man_outputs)
  add_custom_target(kavlo_man_pages ALL DEPENDS ${kavlo_man_outputs})
endif()
