# Installation layout and packages.
#
# `cmake --install <build> --prefix X` puts zorvane-core and zorvane-ctl
# side by side in X: the Core takes its base directory from the directory of
# its executable, so everything of one installation lives in one directory.
# (The install rules themselves are next to the targets, DESTINATION ".".)
#
# Packages:
#   Linux:   cpack -G DEB  -> zorvane-core_<version>_<arch>.deb, /opt/zorvane,
#            with maintainer scripts that register and start the service.
#   Windows: cpack -G ZIP  -> zip with zorvane-core.exe, zorvane-ctl.exe and
#            README.txt (install, status, logs, update, uninstall) at its root.
#
# The demo Command is not part of the product. It has an install rule of its
# own in the "example" component, left out of `cmake --install` and of the
# packages unless asked for:
#   cmake --install <build> --component example --prefix X

if(TARGET zorvane-command)
  install(TARGETS zorvane-command
          RUNTIME DESTINATION example
          COMPONENT example
          EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME "zorvane-core")
set(CPACK_PACKAGE_VENDOR "Zorvane Core team")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VERSION_MAJOR "${PROJECT_VERSION_MAJOR}")
set(CPACK_PACKAGE_VERSION_MINOR "${PROJECT_VERSION_MINOR}")
set(CPACK_PACKAGE_VERSION_PATCH "${PROJECT_VERSION_PATCH}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Zorvane Core: supervisor service for Commands")
set(CPACK_PACKAGE_CONTACT "Zorvane Core team")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
# Release binaries carry debug info (RelWithDebInfo); the packages do not.
set(CPACK_STRIP_FILES ON)
# Only the product: the monolithic package holds what a plain
# `cmake --install` installs, which leaves out EXCLUDE_FROM_ALL components.
set(CPACK_MONOLITHIC_INSTALL ON)

if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/windows/README.txt"
          DESTINATION .)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "windows-x86_64")
  # The executables at the root of the archive, not under a top directory.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/zorvane")
  set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
  set(CPACK_DEBIAN_PACKAGE_NAME "zorvane-core")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zorvane Core team")
  set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  # The first line of the control Description is the summary above.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Runs as the systemd service ZorvaneCore, installed under /opt/zorvane.")
  find_program(ZORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(ZORVANE_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libc6, libssl3, zlib1g, libstdc++6, libgcc-s1")
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
      "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
      "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
