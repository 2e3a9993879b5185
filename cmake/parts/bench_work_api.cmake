# The my-work and comments benchmark: a tool that fills a workspace with task
# databases and comments; the load comes from bench/work_api/run (wrk
# against brantle-headless).
if(BRANTLE_BENCH)
  add_executable(bench_work_seed ${CMAKE_SOURCE_DIR}/bench/work_api/seed_work.cpp)
  target_link_libraries(bench_work_seed PRIVATE brantle-core)
endif()
