# The idle-cost benchmark of the background sync loop (never run as a test):
# two brantle-headless processes against the test workspace server; run it
# inside tests/support/keyring-session. See bench/README-sync-loop.md.

if(BRANTLE_BENCH AND NODE_EXECUTABLE)
  add_executable(bench_sync_idle ${CMAKE_SOURCE_DIR}/bench/sync_loop/idle_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_include_directories(bench_sync_idle PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_sync_idle PRIVATE brantle-local GTest::gtest)
  target_compile_definitions(bench_sync_idle PRIVATE BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>")
  add_dependencies(bench_sync_idle brantle-headless)
  brantle_use_workspace_server(bench_sync_idle)
endif()
