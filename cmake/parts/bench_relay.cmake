# The document-room benchmarks (never run as tests): the typing-load floor,
# a relay-only WebSocket server on the same libraries as the local server
# (bench/js/typing_load_bench.mjs runs it), the keystroke save through a room
# against the store's own save, and the B4 load in a fresh process.
if(BRANTLE_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bench_bare_relay ${CMAKE_SOURCE_DIR}/bench/relay/bare_relay.cpp)
  target_link_libraries(bench_bare_relay PRIVATE brantle-local SQLite::SQLite3)
  add_executable(bench_room_save ${CMAKE_SOURCE_DIR}/bench/rooms/room_save_bench.cpp)
  target_include_directories(bench_room_save PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_room_save PRIVATE BRANTLE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(bench_room_save PRIVATE brantle-local benchmark::benchmark benchmark::benchmark_main)
  add_executable(bench_b4_fresh_load ${CMAKE_SOURCE_DIR}/bench/rooms/b4_fresh_load.cpp)
  target_link_libraries(bench_b4_fresh_load PRIVATE ycrdt)
endif()
