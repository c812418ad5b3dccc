# Generates the certificates of the delivery tests into DIR with the openssl program
# OPENSSL: a test CA with a server certificate for localhost and 127.0.0.1, and a
# second, untrusted CA with a server certificate for the same names. The keys exist
# only in the build tree.
#   cmake -DOPENSSL=<openssl> -DDIR=<dir> -P make_test_certs.cmake

file(MAKE_DIRECTORY "${DIR}")
file(WRITE "${DIR}/server.ext"
  "basicConstraints=critical,CA:FALSE\n"
  "keyUsage=critical,digitalSignature,keyEncipherment\n"
  "extendedKeyUsage=serverAuth\n"
  "subjectAltName=DNS:localhost,IP:127.0.0.1\n")

function(run)
  execute_process(COMMAND "${OPENSSL}" ${ARGN} WORKING_DIRECTORY "${DIR}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${errors}")
  endif()
endfunction()

foreach(prefix "" "untrusted-")
  run(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
      -keyout ${prefix}ca.key -out ${prefix}ca.pem -days 3650
      -subj "/CN=Tarnwick ${prefix}test CA"
      -addext "basicConstraints=critical,CA:TRUE"
      -addext "keyUsage=critical,keyCertSign,cRLSign")
  run(req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
      -keyout ${prefix}server.key -out ${prefix}server.csr -subj "/CN=localhost")
  run(x509 -req -in ${prefix}server.csr -CA ${prefix}ca.pem -CAkey ${prefix}ca.key
      -days 3650 -extfile server.ext -out ${prefix}server.pem)
endforeach()
