# How the kavlo executable is laid out: a run is one or two exchanges, so its start-up is most of
# its time, and every page it maps or relocates counts (docs/benchmarks.md).
#
# kavlo_code_layout: compile options for the code linked into the executable: each function and
#   object in a section of its own, so that the linker can leave out what nothing calls.
# kavlo_lean_executable(TARGET): links TARGET without unreferenced sections, and with packed
#   relative relocations (DT_RELR, glibc 2.36 and binutils 2.40) where the linker has them: the
#   position-independent executable's relocation table shrinks from 24 bytes a pointer to a bitmap.
# The rest of how kavlo is linked is in tool/startup/CMakeLists.txt.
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
