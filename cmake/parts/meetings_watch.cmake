# Call-application detection: the PulseAudio scan of who records from a
# microphone (in brantle-audio-pulse, beside the capture layer), and its
# tests, which run inside a private PulseAudio daemon (tests/support/pulse-env)
# with renamed copies of parecord as call applications. Sorts after
# meetings.cmake (brantle-audio-pulse).

target_sources(brantle-audio-pulse PRIVATE ${CMAKE_SOURCE_DIR}/apps/desktop/platform/pulse_microphone_usage.cpp)

file(GLOB BRANTLE_CALLS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/calls/*.cpp)
if(BRANTLE_CALLS_TEST_SOURCES)
  add_executable(brantle_calls_tests ${BRANTLE_CALLS_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_link_libraries(brantle_calls_tests PRIVATE brantle-local brantle-audio-pulse GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_calls_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brantle_calls_tests PRIVATE BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>")
  add_dependencies(brantle_calls_tests brantle-headless)
  # Each run gets a daemon of its own; the cases that stop or kill the
  # daemon run in entries of their own.
  add_test(NAME calls_pulse
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pulse-env $<TARGET_FILE:brantle_calls_tests>
      --gtest_filter=-*DaemonStopped*:*DaemonKilled*)
  add_test(NAME calls_pulse_daemon_stopped
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pulse-env $<TARGET_FILE:brantle_calls_tests>
      --gtest_filter=*DaemonStopped*)
  add_test(NAME calls_pulse_daemon_killed
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pulse-env $<TARGET_FILE:brantle_calls_tests>
      --gtest_filter=*DaemonKilled*)
  set_tests_properties(calls_pulse calls_pulse_daemon_stopped calls_pulse_daemon_killed PROPERTIES TIMEOUT 300)
endif()

# Benchmarks (never run as tests): one scan's duration with 0, 5 and 50
# recording streams, and brantle-headless's CPU time with the watch idle
# (bench/calls/run, inside tests/support/pulse-env).
if(BRANTLE_BENCH)
  add_executable(bench_calls ${CMAKE_SOURCE_DIR}/bench/calls/calls_bench.cpp)
  target_link_libraries(bench_calls PRIVATE brantle-audio-pulse)
endif()
