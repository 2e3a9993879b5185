# Benchmarks of the meeting tracks (never run as tests): the capture data
# callback per buffer, the drift of an hour simulated on a virtual clock, and
# real capture through PulseAudio (bench/meetings/run-capture, inside
# tests/support/pulse-env). Sorts after meetings.cmake (brantle-audio-pulse).
if(BRANTLE_BENCH)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    add_executable(bench_audio ${CMAKE_SOURCE_DIR}/bench/meetings/convert_bench.cpp)
    target_link_libraries(bench_audio PRIVATE brantle-local benchmark::benchmark benchmark::benchmark_main)
  endif()
  add_executable(bench_audio_drift ${CMAKE_SOURCE_DIR}/bench/meetings/drift_sim.cpp)
  target_link_libraries(bench_audio_drift PRIVATE brantle-local)
  add_executable(bench_capture ${CMAKE_SOURCE_DIR}/bench/meetings/capture_bench.cpp)
  target_link_libraries(bench_capture PRIVATE brantle-local brantle-audio-pulse)
endif()
