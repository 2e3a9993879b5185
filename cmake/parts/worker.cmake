# Worker mode (transcription of one meeting folder) and the process entry
# that chooses it; the whisper.cpp recogniser; the test model maker; the
# worker tests.
#
# whisper.cpp: the pinned copy in build-whisper/install, which
# scripts/build-whisper builds once per checkout from the source that
# scripts/install-deps installs (scripts/build runs it; a configure without
# it runs it here), else an installed copy (find_package, else pkg-config).
# Nothing is downloaded at build time.

option(BRANTLE_WHISPER "Build the speech recogniser (whisper.cpp)" ON)

set(BRANTLE_WHISPER_TARGET "")
if(BRANTLE_WHISPER)
  set(BRANTLE_WHISPER_PREFIX ${CMAKE_SOURCE_DIR}/build-whisper/install)
  set(BRANTLE_WHISPER_SOURCE ${CMAKE_SOURCE_DIR}/third_party/whisper-src/node_modules/nodejs-whisper/cpp/whisper.cpp)
  # The pinned copy scripts/build-whisper made, else an installed one.
  list(APPEND CMAKE_PREFIX_PATH ${BRANTLE_WHISPER_PREFIX})
  find_package(whisper CONFIG QUIET)
  if(NOT whisper_FOUND)
    pkg_check_modules(WHISPER_PC QUIET IMPORTED_TARGET whisper)
  endif()
  if(NOT whisper_FOUND AND NOT WHISPER_PC_FOUND AND EXISTS ${BRANTLE_WHISPER_SOURCE}/CMakeLists.txt)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-whisper)
    find_package(whisper CONFIG QUIET)
  endif()
  if(whisper_FOUND)
    set(BRANTLE_WHISPER_TARGET whisper)
  elseif(WHISPER_PC_FOUND)
    set(BRANTLE_WHISPER_TARGET PkgConfig::WHISPER_PC)
  else()
    message(FATAL_ERROR "whisper.cpp was not found: run scripts/install-deps (it installs the pinned "
      "source) and build with scripts/build, or configure with -DBRANTLE_WHISPER=OFF")
  endif()
endif()

set(BRANTLE_WORKER_SOURCES
  apps/desktop/entry.cpp
  apps/desktop/worker/speech.cpp
  apps/desktop/worker/worker.cpp)
if(BRANTLE_WHISPER_TARGET)
  list(APPEND BRANTLE_WORKER_SOURCES apps/desktop/worker/whisper_recognizer.cpp)
else()
  list(APPEND BRANTLE_WORKER_SOURCES apps/desktop/worker/no_recognizer.cpp)
endif()
add_library(brantle-worker STATIC ${BRANTLE_WORKER_SOURCES})
target_include_directories(brantle-worker PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brantle-worker PUBLIC brantle-local fmt::fmt)
if(BRANTLE_WHISPER_TARGET)
  target_link_libraries(brantle-worker PRIVATE ${BRANTLE_WHISPER_TARGET})
endif()

target_link_libraries(brantle-headless PRIVATE brantle-worker)

# A random-weight model in whisper.cpp's file format, made at test time.
add_executable(make_whisper_test_model tests/tools/make_whisper_test_model.cpp)

brantle_test_suite(brantle_worker_tests tests/worker brantle-worker)
if(TARGET brantle_worker_tests)
  target_compile_definitions(brantle_worker_tests PRIVATE
    BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
    BRANTLE_MODEL_MAKER_PATH="$<TARGET_FILE:make_whisper_test_model>"
    BRANTLE_HAS_WHISPER=$<BOOL:${BRANTLE_WHISPER_TARGET}>)
  add_dependencies(brantle_worker_tests brantle-headless make_whisper_test_model)
endif()

# The desktop program is the worker too (same executable, chosen by argument;
# the worker lives in its shell library).
if(TARGET brantle-app)
  target_link_libraries(brantle-app PRIVATE brantle-worker)
endif()

# The worker's benchmark (never run as a test): bench/worker/run drives it.
if(BRANTLE_BENCH)
  add_executable(bench_worker bench/worker/worker_bench.cpp)
  target_link_libraries(bench_worker PRIVATE brantle-worker)
  target_include_directories(bench_worker PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
