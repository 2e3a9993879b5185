# The store benchmarks, one target (never run as tests): field-write
# transactions and meta reads, local edits and page reads over large
# workspaces, and the page-document save path every editor keystroke takes.
if(BRANTLE_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB BENCH_STORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/store/*.cpp)
  add_executable(bench_store ${BENCH_STORE_SOURCES})
  target_include_directories(bench_store PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_store PRIVATE brantle-core benchmark::benchmark benchmark::benchmark_main)
endif()
