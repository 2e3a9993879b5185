# ycrdt: the interop command-line tool, the Node interop tests against the
# reference `yjs` package, and the benchmark.
if(TARGET ycrdt)
  add_executable(ycrdt_tool ${CMAKE_SOURCE_DIR}/tests/interop/ycrdt_tool/main.cpp)
  target_link_libraries(ycrdt_tool PRIVATE ycrdt)

  brantle_node_tests(interop_ycrdt ycrdt "YCRDT_TOOL=$<TARGET_FILE:ycrdt_tool>" 600)

  if(BRANTLE_BENCH)
    find_package(benchmark QUIET)
    if(benchmark_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/bench/ycrdt)
      file(GLOB YCRDT_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/ycrdt/*.cpp)
      if(YCRDT_BENCH_SOURCES)
        add_executable(ycrdt_bench ${YCRDT_BENCH_SOURCES})
        target_link_libraries(ycrdt_bench PRIVATE ycrdt benchmark::benchmark)
        target_compile_definitions(ycrdt_bench PRIVATE BRANTLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      endif()
    endif()
  endif()
endif()
