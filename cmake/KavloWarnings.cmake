# Warnings for Kavlo's own targets: link `kavlo_warnings` privately, never set them globally.
# No -Wnull-dereference: at -O2 it reports false positives inside Asio's inlined headers.
add_library(kavlo_warnings INTERFACE)
target_compile_options(
  kavlo_warnings
  INTERFACE -Wall
            -Wextra
            -Wpedantic
            -Wshadow
            -Wnon-virtual-dtor
            -Wold-style-cast
            -Wcast-align
            -Wunused
            -Woverloaded-virtual
            -Wconversion
            -Wsign-conversion
            -Wdouble-promotion
            -Wformat=2
            -Wimplicit-fallthrough)
if(KAVLO_WERROR)
  target_compile_options(kavlo_warnings INTERFACE -Werror)
endif()
