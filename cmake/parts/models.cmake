# Speech-model downloads: libcurl for the transfer (brantle-local), and the
# tests' HTTPS file server (tests/support/https-files.mjs) run by node.
find_package(CURL REQUIRED)
target_link_libraries(brantle-local PRIVATE CURL::libcurl)
if(TARGET brantle_local_tests AND NODE_EXECUTABLE)
  target_compile_definitions(brantle_local_tests PRIVATE
    NODE_EXECUTABLE="${NODE_EXECUTABLE}"
    BRANTLE_HTTPS_FILES_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/https-files.mjs"
    BRANTLE_MAKE_TEST_CA="${CMAKE_SOURCE_DIR}/tests/interop/workspace_server/make-test-ca")
endif()
