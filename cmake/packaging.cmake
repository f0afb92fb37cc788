# Installation layout and packages.
#
# `cmake --install <build> --prefix X` puts zorvane-core and zorvane-ctl
# side by side in X: the Core takes its base directory from the directory of
# its executable, so everything of one manual installation lives in one
# directory. (The install rules themselves are next to the targets,
# DESTINATION ".".)
#
# Packages:
#   Linux:   the target `deb` -> packages/zorvane-core_<version>_<arch>.deb,
#            made by `scripts/package.sh linux`: dpkg-buildpackage and
#            debhelper from debian/, on a copy of the sources in
#            debian-build/ of this build directory, with a build of the two
#            programs of its own: the Core in /usr/lib/zorvane-core, run
#            from its base directory /var/lib/zorvane-core, the unit in
#            /lib/systemd/system, zorvane-ctl in /usr/sbin.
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

if(UNIX AND NOT APPLE)
  add_custom_target(deb
    COMMAND ${CMAKE_COMMAND} -E env "LINUX_BUILD_DIR=${CMAKE_BINARY_DIR}"
            "${PROJECT_SOURCE_DIR}/scripts/package.sh" linux
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    COMMENT "Building the Debian package"
    USES_TERMINAL
    VERBATIM)
endif()

if(WIN32)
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
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/windows/README.txt"
          DESTINATION .)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_SYSTEM_NAME "windows-x86_64")
  # The executables at the root of the archive, not under a top directory.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
endif()
