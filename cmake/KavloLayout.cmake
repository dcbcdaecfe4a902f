# How the kavlo executable is laid out: a run is one or two exchanges, so its start-up is most of
# its time, and every page it maps or relocates counts (docs/benchmarks.md).
#
# kavlo_code_layout: compile options for the code linked into the executable: each function and
#   object in a section of its own, so that the linker can leave out what nothing calls.
# kavlo_lean_executable(TARGET): links TARGET without unreferenced sections, and with packed
#   relative relocations (DT_RELR, glibc 2.36 and binutils 2.40) where the linker has them: the
#   position-independent executable's relocation table shrinks from 24 bytes a pointer to a bitmap.
# kavlo_hot_text(TARGET SCRIPT): places the code that TARGET's common runs execute (SCRIPT, a
#   linker script written by scripts/hot-text.sh) first and together, where the linker takes such
#   a script: a run then maps the pages of the code it needs, not a window of pages around each
#   function it calls, all over the executable.
include(CheckLinkerFlag)

add_library(kavlo_code_layout INTERFACE)
target_compile_options(kavlo_code_layout INTERFACE -ffunction-sections -fdata-sections)

check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" KAVLO_LINKER_PACKS_RELOCATIONS)

function(kavlo_lean_executable target)
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
  if(KAVLO_LINKER_PACKS_RELOCATIONS)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
endfunction()

function(kavlo_hot_text target script)
  check_linker_flag(CXX "LINKER:-T,${script}" KAVLO_LINKER_TAKES_HOT_TEXT)
  if(KAVLO_LINKER_TAKES_HOT_TEXT)
    target_link_options(${target} PRIVATE "LINKER:-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  endif()
endfunction()
