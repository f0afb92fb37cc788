# Makes the keys and signatures of the signed-update tests with the real
# openssl command: three P-256 key pairs (a, b and other), an Ed25519 and a
# P-384 public key, a build and its signature by each P-256 key. Fresh keys
# for every build directory; nothing of it is kept in the sources.
# Run as: cmake -DOPENSSL=... -DOUT=DIR -P signing_fixtures.cmake
function(run)
  execute_process(COMMAND ${OPENSSL} ${ARGN} RESULT_VARIABLE status
    ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN}: ${status}: ${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/build "a build of the Command, as the vendor shipped it\n")
foreach(key a b other)
  run(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
      -out ${OUT}/${key}.key)
  run(pkey -in ${OUT}/${key}.key -pubout -out ${OUT}/${key}.pem)
  run(dgst -sha256 -sign ${OUT}/${key}.key -out ${OUT}/build.${key}.sig
      ${OUT}/build)
endforeach()
run(genpkey -algorithm ED25519 -out ${OUT}/ed25519.key)
run(pkey -in ${OUT}/ed25519.key -pubout -out ${OUT}/ed25519.pem)
run(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384
    -out ${OUT}/p384.key)
run(pkey -in ${OUT}/p384.key -pubout -out ${OUT}/p384.pem)
file(TOUCH ${OUT}/stamp)
