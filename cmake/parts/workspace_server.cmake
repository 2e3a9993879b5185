# The test workspace server (tests/interop/workspace_server): its own Node
# tests, and the C++ fixture TestWorkspaceServer that suites of the sync
# client use to start it.

find_package(CURL REQUIRED)

# Gives a test target what tests/support/test_workspace_server.h needs.
function(brantle_use_workspace_server target)
  target_compile_definitions(${target} PRIVATE
    NODE_EXECUTABLE="${NODE_EXECUTABLE}"
    BRANTLE_WORKSPACE_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/interop/workspace_server/server.mjs")
  target_link_libraries(${target} PRIVATE CURL::libcurl nlohmann_json::nlohmann_json)
endfunction()

if(NODE_EXECUTABLE)
  brantle_node_tests(interop_workspace_server workspace_server "" 120)
  brantle_test_suite(workspace_server_tests tests/workspace_server)
  if(TARGET workspace_server_tests)
    brantle_use_workspace_server(workspace_server_tests)
  endif()
endif()
