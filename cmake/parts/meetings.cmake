# Meetings: the PulseAudio capture layer, the tests of meeting folders,
# tracks and conversion, and the capture tests, which run inside a private
# PulseAudio daemon started by tests/support/pulse-env.

pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
find_package(Threads REQUIRED)

add_library(brantle-audio-pulse STATIC apps/desktop/platform/pulse_audio_capture.cpp)
target_include_directories(brantle-audio-pulse PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brantle-audio-pulse PUBLIC PkgConfig::PULSE Threads::Threads)
# The headless tool records meetings through PulseAudio.
target_link_libraries(brantle-headless PRIVATE brantle-audio-pulse)
# The desktop library starts the local server with PulseAudio capture.
if(TARGET brantle-desktop)
  target_link_libraries(brantle-desktop PRIVATE brantle-audio-pulse)
endif()

brantle_test_suite(brantle_meetings_tests tests/meetings brantle-local)

file(GLOB BRANTLE_CAPTURE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/capture/*.cpp)
if(BRANTLE_CAPTURE_TEST_SOURCES)
  add_executable(brantle_capture_tests ${BRANTLE_CAPTURE_TEST_SOURCES})
  target_link_libraries(brantle_capture_tests PRIVATE brantle-local brantle-audio-pulse
    GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_capture_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  # Each run gets a daemon of its own; the stopped-daemon case kills its own.
  add_test(NAME capture_pulse
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pulse-env $<TARGET_FILE:brantle_capture_tests>
      --gtest_filter=-*DaemonStopped*)
  add_test(NAME capture_pulse_daemon_stopped
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pulse-env $<TARGET_FILE:brantle_capture_tests>
      --gtest_filter=*DaemonStopped*)
  # Their checks listen to real audio for fractions of a second: run them
  # alone so a busy machine does not starve the capture threads.
  set_tests_properties(capture_pulse capture_pulse_daemon_stopped PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()

# Recording end to end: brantle-headless inside pulse-env, driven over HTTP.
# The full-disk case mounts a tmpfs in a mount namespace of its own (root).
file(GLOB BRANTLE_RECORDING_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/recording/*.cpp)
if(BRANTLE_RECORDING_TEST_SOURCES)
  add_executable(brantle_recording_tests ${BRANTLE_RECORDING_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_link_libraries(brantle_recording_tests PRIVATE brantle-local GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_recording_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brantle_recording_tests PRIVATE BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>")
  add_dependencies(brantle_recording_tests brantle-headless)
  add_test(NAME recording_pulse
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pulse-env $<TARGET_FILE:brantle_recording_tests>
      --gtest_filter=-*DaemonStopped*)
  add_test(NAME recording_pulse_daemon_stopped
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/pulse-env $<TARGET_FILE:brantle_recording_tests>
      --gtest_filter=*DaemonStopped*)
  set_tests_properties(recording_pulse recording_pulse_daemon_stopped PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()
