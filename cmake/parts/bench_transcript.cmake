# Benchmarks of the transcript clean-up and file reader (never run as tests).
if(BRANTLE_BENCH)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    add_executable(bench_transcript ${CMAKE_SOURCE_DIR}/bench/transcript/transcript_bench.cpp)
    target_link_libraries(bench_transcript PRIVATE brantle-local benchmark::benchmark benchmark::benchmark_main)
    target_include_directories(bench_transcript PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endif()
