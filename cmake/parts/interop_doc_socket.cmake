# The page-document WebSocket: Node tests with real Yjs editors against
# brantle-headless, and the small store tool they use to do what the pages
# API and the sync cycle would do to the same database.

add_executable(doc_socket_store_tool ${CMAKE_SOURCE_DIR}/tests/interop/doc_socket/store_tool.cpp)
target_link_libraries(doc_socket_store_tool PRIVATE brantle-core)
target_include_directories(doc_socket_store_tool PRIVATE ${CMAKE_SOURCE_DIR})

brantle_node_tests(interop_doc_socket doc_socket
  "BRANTLE_HEADLESS=$<TARGET_FILE:brantle-headless>;DOC_STORE_TOOL=$<TARGET_FILE:doc_socket_store_tool>" 300)
