# Installs the client component of the build ZV_BUILD_DIR into a fresh
# prefix, checks that nothing else came with it, builds the consumers of
# ZV_CONSUMER_DIR against that prefix alone (a C and C++ project, a project
# of C alone and, on Linux, a C program compiled with pkg-config's flags),
# and runs them where no Core listens: each must report the pipe as not
# found.
#
#   cmake -DZV_BUILD_DIR=... -DZV_CONSUMER_DIR=... -DZV_WORK_DIR=...
#         -DZV_GENERATOR=... -DZV_C_COMPILER=... -DZV_CXX_COMPILER=...
#         [-DZV_TOOLCHAIN_FILE=... -DZV_EMULATOR=...]
#         -P run_consumer_test.cmake

foreach(var ZV_BUILD_DIR ZV_CONSUMER_DIR ZV_WORK_DIR ZV_GENERATOR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown} failed (${status}):\n${out}")
  endif()
endfunction()

set(prefix ${ZV_WORK_DIR}/prefix)
set(build ${ZV_WORK_DIR}/build)
set(runtime ${ZV_WORK_DIR}/run)
file(REMOVE_RECURSE ${ZV_WORK_DIR})
file(MAKE_DIRECTORY ${runtime})

run(${CMAKE_COMMAND} --install ${ZV_BUILD_DIR} --component client
    --prefix ${prefix})

# The headers, the one archive and the package files: nothing of the Core.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
set(expected_forms
  "^include/zorvane/(client|core|core/ipc|core/supervision|platform)/[a-z_]+\\.h$"
  "^lib[^/]*/libzorvane_client\\.a$"
  "^lib[^/]*/libzorvane_client\\.so(\\.[0-9]+)*$"
  "^lib[^/]*/pkgconfig/zorvane-client\\.pc$"
  "^lib[^/]*/cmake/ZorvaneClient/ZorvaneClient[A-Za-z-]*\\.cmake$")
foreach(file IN LISTS installed)
  set(known FALSE)
  foreach(form IN LISTS expected_forms)
    if(file MATCHES "${form}")
      set(known TRUE)
    endif()
  endforeach()
  if(NOT known)
    message(FATAL_ERROR "the client component installed ${file}")
  endif()
endforeach()
foreach(needed include/zorvane/client/zorvane_client.h
               include/zorvane/client/command_client.h)
  if(NOT EXISTS ${prefix}/${needed})
    message(FATAL_ERROR "the client component did not install ${needed}")
  endif()
endforeach()

set(configure_args -G ${ZV_GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(ZV_TOOLCHAIN_FILE)
  # The cross toolchain looks for packages only under its own root, so the
  # package directory is named directly.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${ZV_TOOLCHAIN_FILE}
       -DZorvaneClient_DIR=${prefix}/lib/cmake/ZorvaneClient)
else()
  list(APPEND configure_args -DCMAKE_C_COMPILER=${ZV_C_COMPILER}
       -DCMAKE_CXX_COMPILER=${ZV_CXX_COMPILER})
endif()
run(${CMAKE_COMMAND} ${configure_args} -S ${ZV_CONSUMER_DIR} -B ${build})
run(${CMAKE_COMMAND} --build ${build})
run(${CMAKE_COMMAND} ${configure_args} -S ${ZV_CONSUMER_DIR}/c_only
    -B ${build}/c_only)
run(${CMAKE_COMMAND} --build ${build}/c_only)
set(consumers c-consumer cpp-consumer c_only/c-only-consumer)

if(NOT ZV_EMULATOR)
  file(GLOB pc_files ${prefix}/lib*/pkgconfig/zorvane-client.pc)
  if(NOT pc_files)
    message(FATAL_ERROR "the client component installed no zorvane-client.pc")
  endif()
  get_filename_component(pc_dir "${pc_files}" DIRECTORY)
  get_filename_component(libdir "${pc_dir}" DIRECTORY)

  # The shared library exports the C interface and nothing else.
  execute_process(COMMAND nm -D --defined-only ${libdir}/libzorvane_client.so
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
  set(exported 0)
  foreach(line IN LISTS symbols)
    if(line MATCHES " zorvane_[a-z_]+@@ZORVANE_CLIENT_1$")
      math(EXPR exported "${exported} + 1")
    elseif(NOT line MATCHES " ZORVANE_CLIENT_1$")
      message(FATAL_ERROR "libzorvane_client.so exports ${line}")
    endif()
  endforeach()
  if(NOT status EQUAL 0 OR exported LESS 20)
    message(FATAL_ERROR "nm: ${status}, ${exported} zorvane_ symbols exported")
  endif()
  if(EXISTS ${build}/c_only/c-shared-consumer)
    list(APPEND consumers c_only/c-shared-consumer)
  endif()

  # A C program built with pkg-config's flags alone, as a Makefile would.
  set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir})
  execute_process(COMMAND ${pc_env} pkg-config --cflags --libs zorvane-client
                  OUTPUT_VARIABLE pc_flags RESULT_VARIABLE status
                  ERROR_VARIABLE pc_err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config zorvane-client: ${pc_err}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  file(MAKE_DIRECTORY ${build}/pkg-config)
  run(${ZV_C_COMPILER} -std=c90 -Wall -Wextra -pedantic-errors -Werror
      ${ZV_CONSUMER_DIR}/c_consumer.c ${pc_flags}
      -o ${build}/pkg-config/pc-consumer)
  list(APPEND consumers pkg-config/pc-consumer)
endif()

# Nobody listens on this name: each consumer must say so, and exit with 3.
foreach(consumer IN LISTS consumers)
  if(ZV_EMULATOR)
    set(command ${ZV_EMULATOR} ${build}/${consumer}.exe)
  else()
    # The pkg-config consumer finds the shared library as an installed
    # program would once its directory is known to the loader.
    set(command ${CMAKE_COMMAND} -E env ZORVANE_RUNTIME_DIR=${runtime}
        LD_LIBRARY_PATH=${libdir} ${build}/${consumer})
  endif()
  execute_process(COMMAND ${command} zv-consumer-absent
                  RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT consumer STREQUAL "cpp-consumer")
    set(expected
        "^parse: STATUS 2\\.0\\.1\nconnect: ZORVANE_ERR_NOT_FOUND: [^\n]*zv-consumer-absent")
  else()
    set(expected "^connect: not found: [^\n]*zv-consumer-absent")
  endif()
  if(NOT status EQUAL 3 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR
            "${consumer}: exit ${status}, expected 3 and output matching "
            "${expected}\nstdout: ${out}\nstderr: ${err}")
  endif()
  message(STATUS "${consumer}: ${out}")
endforeach()
