# Benchmark of the page-document save path (every editor keystroke takes it).
if(BRANTLE_BENCH AND TARGET ycrdt)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    add_executable(bench_store_docs ${CMAKE_SOURCE_DIR}/bench/store_docs/page_docs_bench.cpp)
    target_link_libraries(bench_store_docs PRIVATE brantle-core benchmark::benchmark)
    target_include_directories(bench_store_docs PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endif()
