# The server-address parser's command-line tool and the Node tests that hold
# it against Node's own URL parser (tests/interop/server_address).
add_executable(server_address_tool ${CMAKE_SOURCE_DIR}/tests/interop/server_address_tool/main.cpp)
target_link_libraries(server_address_tool PRIVATE brantle-core)
brantle_node_tests(interop_server_address server_address "SERVER_ADDRESS_TOOL=$<TARGET_FILE:server_address_tool>" 120)
