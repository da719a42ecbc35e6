# Values the program compiles in. Shipped defaults here; a test build names its own local servers.

# vandrel_setting(NAME TYPE SHIPPED TEST DOC): a cache entry whose default follows
# VANDREL_TEST_BUILD; a value set by hand stays, also when VANDREL_TEST_BUILD changes later.
function(vandrel_setting name type shipped test doc)
  if(VANDREL_TEST_BUILD)
    set(default "${test}")
  else()
    set(default "${shipped}")
  endif()
  if(DEFINED CACHE{_${name}_DEFAULT} AND "${${name}}" STREQUAL "$CACHE{_${name}_DEFAULT}")
    set(${name} "${default}" CACHE ${type} "${doc}" FORCE)
  else()
    set(${name} "${default}" CACHE ${type} "${doc}")
  endif()
  set(_${name}_DEFAULT "${default}" CACHE INTERNAL "")
endfunction()

vandrel_setting(VANDREL_HOSTED_URL STRING
  "https://workspace.vandrel.example/"
  "http://127.0.0.1:47813/"
  "Hosted application URL (https, path /)")
vandrel_setting(VANDREL_APP_IDENTIFIER STRING
  "io.vandrel.desktop"
  "io.vandrel.desktop"
  "Application identifier, reverse-domain")
vandrel_setting(VANDREL_UPDATE_ENDPOINT STRING
  "https://releases.vandrel.app/desktop/current/updater.json"
  "https://127.0.0.1:47814/desktop/current/updater.json"
  "Release feed endpoint (https, path /desktop/current/updater.json)")
vandrel_setting(VANDREL_RELEASE_DOWNLOAD_PAGE STRING
  "https://releases.vandrel.app/desktop/"
  "https://127.0.0.1:47814/desktop/"
  "Release download page (https, path /desktop/)")
# The base64 text of a whole minisign public-key file (its comment line and its key line).
set(_vandrel_release_pubkey
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTZEOTRBOUMwRDVENjBGRApSV1Q5WUYwTm5FclpscW5YTW9CL2p2RVM1czBCZUhERzBpTUZReWQwMjk0dkNhV1lxOStuSUxBSQo=")
# A test build trusts a key and a CA of its own, made in the build tree, so that its tests can
# publish and install a release; a shipped build trusts only the release key and the system's CAs.
set(_vandrel_test_pubkey "")
set(_vandrel_test_ca "")
if(VANDREL_TEST_BUILD)
  include(${CMAKE_CURRENT_LIST_DIR}/test_credentials.cmake)
  vandrel_test_credentials(${CMAKE_BINARY_DIR}/test-credentials)
  set(_vandrel_test_pubkey "${VANDREL_TEST_UPDATE_PUBKEY}")
  set(_vandrel_test_ca "${VANDREL_TEST_CA_BUNDLE}")
endif()
vandrel_setting(VANDREL_UPDATE_PUBKEY STRING
  "${_vandrel_release_pubkey}"
  "${_vandrel_test_pubkey}"
  "Update-signature public key: base64 text of a minisign public-key file")
vandrel_setting(VANDREL_EXTRA_CA_BUNDLE FILEPATH
  ""
  "${_vandrel_test_ca}"
  "Extra CA bundle trusted by the updater (test builds only; empty when shipped)")

# The version of the test build's second program (vandrel-desktop-next): the same code as a later
# release, which the end-to-end update test offers, installs and restarts into.
math(EXPR _vandrel_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(VANDREL_NEXT_TEST_VERSION
  "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_vandrel_next_patch}-update-test")
