# NIMBEL_HARDEN: the hardening flags of the release and package builds, for everything built.
option(NIMBEL_HARDEN "Build with fortify, stack protector and clash protection, PIE, full RELRO" OFF)
if(NOT NIMBEL_HARDEN)
  return()
endif()

# Level 3 needs GCC 12 or clang 9 over glibc 2.34; elsewhere glibc quietly gives level 2, so
# the level glibc really chose is asked for. Fortify works only in optimised builds.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
check_cxx_source_compiles([[
#include <cstdio>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error fortify level below 3
#endif
int main() { return 0; }
]] NIMBEL_HAVE_FORTIFY_3)
unset(CMAKE_REQUIRED_FLAGS)
if(NIMBEL_HAVE_FORTIFY_3)
  set(NIMBEL_FORTIFY_LEVEL 3)
else()
  set(NIMBEL_FORTIFY_LEVEL 2)
endif()
message(STATUS "Hardened build: _FORTIFY_SOURCE=${NIMBEL_FORTIFY_LEVEL}")

add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${NIMBEL_FORTIFY_LEVEL}
  -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection)
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(LINKER:-z,relro,-z,now)
