# Store documents: the check that the committed page-document fixtures are
# exactly what the reference Yjs makes (they feed the plain-text tests).
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/tests/interop/page_docs/plain_text_docs.test.mjs)
  add_test(NAME interop_page_docs_fixtures
    COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/interop/page_docs/plain_text_docs.test.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/interop)
  set_tests_properties(interop_page_docs_fixtures PROPERTIES TIMEOUT 120)
endif()
