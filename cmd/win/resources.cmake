# Gives a Windows executable its version resource and application manifest
# (asInvoker, the supported systems, long paths).
function(zv_add_windows_resources target name description)
  if(NOT WIN32)
    return()
  endif()
  set(ZV_RES_NAME "${name}")
  set(ZV_RES_FILE "${name}.exe")
  set(ZV_RES_DESCRIPTION "${description}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/resources")
  set(ZV_RES_MANIFEST "${dir}/${name}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/cmd/win/zorvane.manifest.in"
                 "${ZV_RES_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/cmd/win/version.rc.in"
                 "${dir}/${name}.rc" @ONLY)
  target_sources(${target} PRIVATE "${dir}/${name}.rc")
endfunction()

# Gives a Windows executable the message table of its events (the texts the
# Event Viewer shows for the ids it reports), compiled from `mc_file`.
function(zv_add_message_table target mc_file)
  if(NOT WIN32)
    return()
  endif()
  find_program(ZV_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
  get_filename_component(base "${mc_file}" NAME_WE)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/messages")
  add_custom_command(
    OUTPUT "${dir}/${base}.rc" "${dir}/${base}.h" "${dir}/MSG00409.bin"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${ZV_WINDMC}" -h "${dir}" -r "${dir}" "${mc_file}"
    DEPENDS "${mc_file}"
    VERBATIM)
  # windres finds the table's binary through the include path.
  set_source_files_properties("${dir}/${base}.rc" PROPERTIES
    GENERATED TRUE
    OBJECT_DEPENDS "${dir}/MSG00409.bin")
  target_sources(${target} PRIVATE "${dir}/${base}.rc")
  target_include_directories(${target} PRIVATE "${dir}")
endfunction()
