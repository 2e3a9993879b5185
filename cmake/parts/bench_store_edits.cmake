# Benchmarks of local edits and page reads (never run as tests).
if(BRANTLE_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bench_store_edits bench/store_edits_bench.cpp)
  target_link_libraries(bench_store_edits PRIVATE brantle-core benchmark::benchmark)
  target_include_directories(bench_store_edits PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
