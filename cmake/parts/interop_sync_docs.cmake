# Page documents across the sync cycle: Node editors on brantle-headless and
# another device on the test workspace server, inside keyring-session (the
# connect keeps its token in the Secret Service). Sorts after
# interop_doc_socket.cmake (the store tool).
if(NODE_EXECUTABLE)
  add_test(NAME interop_sync_docs_converge
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/keyring-session ${NODE_EXECUTABLE} --test
      ${CMAKE_SOURCE_DIR}/tests/interop/sync_docs/converge.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/interop)
  set_tests_properties(interop_sync_docs_converge PROPERTIES TIMEOUT 300 ENVIRONMENT
    "BRANTLE_HEADLESS=$<TARGET_FILE:brantle-headless>;DOC_STORE_TOOL=$<TARGET_FILE:doc_socket_store_tool>")
endif()
