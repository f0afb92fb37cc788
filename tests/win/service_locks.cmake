# Run by ctest after the discovery of zorvane_tests, whose names it finds in
# zorvane_tests_TESTS. Wine refuses to start a service while another one is
# starting ("Service database locked"), so every test that starts a service,
# registers the Core's or runs a service dispatcher holds the lock
# wine-service-start. The installation tests also run the real Core as a
# service, which serves the Core's pipe: they hold its lock too, like the
# end-to-end tests.
set(zv_service_suites
    "ServiceHostTest|ServiceHostLifecycleTest|ServiceHostFallbackTest|EnsureSCMRecoveryConfigTest|FailureActionsQueryTest")
foreach(test IN LISTS zorvane_tests_TESTS)
  if(test MATCHES "(^|/)ServiceInstallWinTest\\.")
    set_tests_properties("${test}" PROPERTIES
      RESOURCE_LOCK "wine-service-start;zorvane-core-pipe")
  elseif(test MATCHES "(^|/)(${zv_service_suites})\\.")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK wine-service-start)
  endif()
endforeach()
