# The page-document WebSocket: Node tests with real Yjs editors against
# brantle-headless, and the small store tool they use to do what the pages
# API and the sync cycle would do to the same database.

add_executable(doc_socket_store_tool ${CMAKE_SOURCE_DIR}/tests/interop/doc_socket/store_tool.cpp)
target_link_libraries(doc_socket_store_tool PRIVATE brantle-core)
target_include_directories(doc_socket_store_tool PRIVATE ${CMAKE_SOURCE_DIR})

find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE)
  file(GLOB DOC_SOCKET_NODE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/interop/doc_socket/*.test.mjs)
  foreach(test_file IN LISTS DOC_SOCKET_NODE_TESTS)
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME interop_doc_socket_${test_name}
      COMMAND ${NODE_EXECUTABLE} --test ${test_file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/interop)
    set_tests_properties(interop_doc_socket_${test_name} PROPERTIES
      ENVIRONMENT "BRANTLE_HEADLESS=$<TARGET_FILE:brantle-headless>;DOC_STORE_TOOL=$<TARGET_FILE:doc_socket_store_tool>"
      TIMEOUT 300)
  endforeach()
endif()
