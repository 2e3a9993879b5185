# The pull benchmark (never run as a test): a connected workspace pulling
# 10,000 and 50,000 changes from the test workspace server; see
# bench/README-sync.md. Sorts after workspace_server.cmake.

if(BRANTLE_BENCH AND NODE_EXECUTABLE)
  add_executable(bench_pull ${CMAKE_SOURCE_DIR}/bench/sync/pull_bench.cpp ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_include_directories(bench_pull PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_pull PRIVATE brantle-local GTest::gtest)
  brantle_use_workspace_server(bench_pull)
endif()
