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
