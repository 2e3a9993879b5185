# The transcription queue's child processes: the Linux spawner (in
# brantle-local), and what the tests need to drive the queue: the scripted
# stand-in worker, and for the end-to-end runs the test model maker and
# whether the real recogniser is built (worker.cmake, which sorts first).
target_sources(brantle-local PRIVATE ${CMAKE_SOURCE_DIR}/apps/desktop/platform/posix_spawner.cpp)
if(TARGET brantle_local_tests)
  target_compile_definitions(brantle_local_tests PRIVATE
    BRANTLE_STAND_IN_WORKER="${CMAKE_SOURCE_DIR}/tests/support/stand-in-worker")
endif()

# The queue end to end with the real worker child under brantle-headless. A
# suite of its own: the child runs at nice 10 and needs minutes of wall time
# on a busy machine, more than the discovered tests' limit.
if(BRANTLE_WHISPER_TARGET)
  add_executable(brantle_transcription_tests
    ${CMAKE_SOURCE_DIR}/tests/transcription/transcription_headless_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_link_libraries(brantle_transcription_tests PRIVATE brantle-local GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_transcription_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brantle_transcription_tests PRIVATE
    BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
    BRANTLE_MODEL_MAKER_PATH="$<TARGET_FILE:make_whisper_test_model>"
    BRANTLE_HAS_WHISPER=1)
  if(BRANTLE_SANITIZE)
    target_compile_options(brantle_transcription_tests PRIVATE -O0)
  endif()
  add_dependencies(brantle_transcription_tests brantle-headless make_whisper_test_model)
  add_test(NAME transcription_real_child COMMAND brantle_transcription_tests)
  set_tests_properties(transcription_real_child PROPERTIES TIMEOUT 1200)
endif()

# Latency of the local API while the queue works (bench/transcription_queue).
if(BRANTLE_BENCH)
  add_executable(bench_transcription_queue ${CMAKE_SOURCE_DIR}/bench/transcription_queue/queue_bench.cpp)
  target_link_libraries(bench_transcription_queue PRIVATE brantle-local OpenSSL::Crypto fmt::fmt)
  target_compile_definitions(bench_transcription_queue PRIVATE
    BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
    BRANTLE_MODEL_MAKER_PATH="$<TARGET_FILE:make_whisper_test_model>")
  add_dependencies(bench_transcription_queue brantle-headless make_whisper_test_model)
endif()
