# Warnings every target of ours links to; errors when NIMBEL_WERROR is on (CI, dev preset).
add_library(nimbel_warnings INTERFACE)
target_compile_options(nimbel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
  -Wnon-virtual-dtor -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${NIMBEL_WERROR}>:-Werror>)
