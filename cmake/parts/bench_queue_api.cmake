# The queue benchmark: a tool that fills a workspace's outbox; the load comes
# from bench/queue_api/run (wrk against brantle-headless).
if(BRANTLE_BENCH)
  add_executable(bench_queue_seed ${CMAKE_SOURCE_DIR}/bench/queue_api/seed_queue.cpp)
  target_link_libraries(bench_queue_seed PRIVATE brantle-core)
endif()
