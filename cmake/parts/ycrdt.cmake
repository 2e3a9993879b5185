# ycrdt: the interop command-line tool, the Node interop tests against the
# reference `yjs` package, and the benchmark.
if(TARGET ycrdt)
  add_executable(ycrdt_tool ${CMAKE_SOURCE_DIR}/tests/interop/ycrdt_tool/main.cpp)
  target_link_libraries(ycrdt_tool PRIVATE ycrdt)

  find_program(NODE_EXECUTABLE node)
  if(NODE_EXECUTABLE)
    file(GLOB YCRDT_NODE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/interop/ycrdt/*.test.mjs)
    foreach(test_file IN LISTS YCRDT_NODE_TESTS)
      get_filename_component(test_name ${test_file} NAME_WE)
      add_test(NAME interop_ycrdt_${test_name}
        COMMAND ${NODE_EXECUTABLE} --test ${test_file}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/interop)
      set_tests_properties(interop_ycrdt_${test_name} PROPERTIES
        ENVIRONMENT "YCRDT_TOOL=$<TARGET_FILE:ycrdt_tool>"
        TIMEOUT 600)
    endforeach()
  endif()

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
