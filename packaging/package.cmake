# The Debian package (cpack -G DEB): nimbel_VERSION_ARCH.deb and its -dbgsym .ddeb.
include(GNUInstallDirs)

# The package's version is the project's; the changelog's first entry must say the same.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog nimbel_changelog_head LIMIT_COUNT 1)
if(NOT nimbel_changelog_head MATCHES "^nimbel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${nimbel_changelog_head}\": "
    "add an entry for version ${PROJECT_VERSION} (Debian changelog format)")
endif()

# Debian wants both in the package's documentation directory, the changelog gzipped.
find_program(NIMBEL_GZIP gzip REQUIRED)
set(nimbel_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${nimbel_changelog_gz}
  COMMAND ${NIMBEL_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${nimbel_changelog_gz}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
add_custom_target(nimbel_changelog ALL DEPENDS ${nimbel_changelog_gz})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${nimbel_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "POP3 mail fetcher for bulletin-board systems")
# The summary above is the synopsis; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Started in a directory that holds its configuration file, nimbel logs in
to one POP3 server, retrieves every waiting message into one mailbox file
(optionally deleting each on the server), logs off, and paints a progress
screen in BBS colour codes while it works. Plain POP3, POP3 over TLS and
STLS are supported; certificates are always verified.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Nimbel developers <nimbel@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The binary is stripped, its debug symbols go to nimbel-dbgsym (a .ddeb) by build id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A cross build names the target's architecture; dpkg would name the build machine's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
include(CPack)
