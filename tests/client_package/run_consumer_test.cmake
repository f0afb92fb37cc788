# Installs the client component of the build ZV_BUILD_DIR into a fresh
# prefix, checks that nothing else came with it, builds the consumers of
# ZV_CONSUMER_DIR against that prefix alone, and runs them where no Core
# listens: each must report the pipe as not found.
#
#   cmake -DZV_BUILD_DIR=... -DZV_CONSUMER_DIR=... -DZV_WORK_DIR=...
#         -DZV_GENERATOR=... -DZV_C_COMPILER=... -DZV_CXX_COMPILER=...
#         [-DZV_TOOLCHAIN_FILE=... -DZV_EMULATOR=...] [-DZV_SANITIZE=...]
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
  "^include/zorvane/(client|core/ipc|platform)/[a-z_]+\\.h$"
  "^lib[^/]*/libzorvane_client\\.a$"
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

set(configure_args -G ${ZV_GENERATOR} -S ${ZV_CONSUMER_DIR} -B ${build}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(ZV_TOOLCHAIN_FILE)
  # The cross toolchain looks for packages only under its own root, so the
  # package directory is named directly.
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${ZV_TOOLCHAIN_FILE}
       -DZorvaneClient_DIR=${prefix}/lib/cmake/ZorvaneClient)
else()
  list(APPEND configure_args -DCMAKE_C_COMPILER=${ZV_C_COMPILER}
       -DCMAKE_CXX_COMPILER=${ZV_CXX_COMPILER})
endif()
if(ZV_SANITIZE)
  # The archive's objects were built with the sanitizers: so is their link.
  list(APPEND configure_args
       "-DCMAKE_C_FLAGS=-fsanitize=${ZV_SANITIZE}"
       "-DCMAKE_CXX_FLAGS=-fsanitize=${ZV_SANITIZE}"
       "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${ZV_SANITIZE}")
endif()
run(${CMAKE_COMMAND} ${configure_args})
run(${CMAKE_COMMAND} --build ${build})

# Nobody listens on this name: each consumer must say so, and exit with 3.
foreach(consumer c-consumer cpp-consumer)
  if(ZV_EMULATOR)
    set(command ${ZV_EMULATOR} ${build}/${consumer}.exe)
  else()
    set(command ${CMAKE_COMMAND} -E env ZORVANE_RUNTIME_DIR=${runtime}
        ${build}/${consumer})
  endif()
  execute_process(COMMAND ${command} zv-consumer-absent
                  RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(consumer STREQUAL "c-consumer")
    set(expected "^connect: ZORVANE_ERR_NOT_FOUND: [^\n]*zv-consumer-absent")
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
