# The local-server tests that sync with the test workspace server (the sync
# cycle, push and status) start it through TestWorkspaceServer. This part
# sorts after workspace_server.cmake, which defines brantle_use_workspace_server.

if(NODE_EXECUTABLE AND TARGET brantle_local_tests)
  brantle_use_workspace_server(brantle_local_tests)
endif()

# The sync benchmark (never run as a test): push and status timings against
# the test workspace server; see bench/README-sync.md.
if(BRANTLE_BENCH AND NODE_EXECUTABLE)
  add_executable(bench_sync ${CMAKE_SOURCE_DIR}/bench/sync/sync_bench.cpp ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_include_directories(bench_sync PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_sync PRIVATE brantle-local GTest::gtest)
  brantle_use_workspace_server(bench_sync)
endif()

# The connect benchmark (never run as a test): the queueing transaction, the
# whole connect route and its push, against the test workspace server; see
# bench/README-connect.md.
if(BRANTLE_BENCH AND NODE_EXECUTABLE)
  add_executable(bench_connect ${CMAKE_SOURCE_DIR}/bench/connect/connect_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_include_directories(bench_connect PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_connect PRIVATE brantle-local GTest::gtest)
  brantle_use_workspace_server(bench_connect)
endif()

# The attachment benchmark (never run as a test): uploads, list refresh,
# ranges, whole downloads and fetches; see bench/README-files.md.
if(BRANTLE_BENCH AND NODE_EXECUTABLE)
  add_executable(bench_files ${CMAKE_SOURCE_DIR}/bench/files/files_bench.cpp ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_include_directories(bench_files PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_files PRIVATE brantle-local GTest::gtest)
  brantle_use_workspace_server(bench_files)
endif()
