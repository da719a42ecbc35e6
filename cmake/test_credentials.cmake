# The test build's own update key and CA, made once per build tree by the configure step and never
# committed: a test build trusts these in place of the shipped key, so that its tests can sign,
# serve and install a release of their own. The secret halves stay in the build tree, readable by
# their owner only.
#
# vandrel_test_credentials(DIR): makes, where missing or expiring,
#   DIR/update.pub, DIR/update.key     a minisign key pair without a password
#   DIR/ca.pem, DIR/ca.key             a CA that vouches for nothing else
#   DIR/server.pem, DIR/server.key     a certificate for 127.0.0.1 signed by that CA
# and sets VANDREL_TEST_UPDATE_PUBKEY (the public-key file as base64 text, as the settings hold
# it) and VANDREL_TEST_CA_BUNDLE in the caller's scope.
function(vandrel_test_credentials dir)
  find_program(VANDREL_MINISIGN minisign)
  find_program(VANDREL_OPENSSL openssl)
  if(NOT VANDREL_MINISIGN OR NOT VANDREL_OPENSSL)
    message(FATAL_ERROR "A test build makes its own update key and CA: install minisign and "
                        "openssl (scripts/packages.sh)")
  endif()
  file(MAKE_DIRECTORY ${dir})

  if(NOT EXISTS ${dir}/update.pub OR NOT EXISTS ${dir}/update.key)
    _vandrel_run(${dir} ${VANDREL_MINISIGN} -G -W -f -p update.pub -s update.key)
  endif()

  # A day's margin, so that no test run meets a certificate that expires under it.
  set(fresh TRUE)
  foreach(certificate ca.pem server.pem)
    if(NOT EXISTS ${dir}/${certificate})
      set(fresh FALSE)
    else()
      execute_process(COMMAND ${VANDREL_OPENSSL} x509 -checkend 86400 -noout -in ${certificate}
        WORKING_DIRECTORY ${dir} RESULT_VARIABLE expiring OUTPUT_QUIET ERROR_QUIET)
      if(NOT expiring EQUAL 0)
        set(fresh FALSE)
      endif()
    endif()
  endforeach()
  if(NOT fresh)
    file(WRITE ${dir}/server.ext
      "subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _vandrel_run(${dir} ${VANDREL_OPENSSL} req -x509 -newkey ec
      -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 825
      -subj "/CN=vandrel test build CA" -addext "basicConstraints=critical,CA:TRUE"
      -addext "keyUsage=critical,keyCertSign,cRLSign")
    _vandrel_run(${dir} ${VANDREL_OPENSSL} req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
      -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1")
    _vandrel_run(${dir} ${VANDREL_OPENSSL} x509 -req -in server.csr -CA ca.pem -CAkey ca.key
      -set_serial 2 -days 825 -extfile server.ext -out server.pem)
    file(REMOVE ${dir}/server.csr ${dir}/server.ext)
  endif()
  file(CHMOD ${dir}/update.key ${dir}/ca.key ${dir}/server.key
    PERMISSIONS OWNER_READ OWNER_WRITE)

  execute_process(COMMAND ${VANDREL_OPENSSL} base64 -A -in update.pub
    WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE pubkey RESULT_VARIABLE encoded ERROR_QUIET)
  if(NOT encoded EQUAL 0 OR pubkey STREQUAL "")
    message(FATAL_ERROR "could not read the test build's update key ${dir}/update.pub")
  endif()
  set(VANDREL_TEST_UPDATE_PUBKEY "${pubkey}" PARENT_SCOPE)
  set(VANDREL_TEST_CA_BUNDLE "${dir}/ca.pem" PARENT_SCOPE)
endfunction()

function(_vandrel_run dir)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE result
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "making the test build's update key and CA failed: ${ARGN}\n${output}")
  endif()
endfunction()
