# The databases-API benchmark: a tool that fills a workspace with one database
# of records; the load comes from bench/databases_api/run (wrk against
# brantle-headless).
if(BRANTLE_BENCH)
  add_executable(bench_databases_seed ${CMAKE_SOURCE_DIR}/bench/databases_api/seed_databases.cpp)
  target_link_libraries(bench_databases_seed PRIVATE brantle-core)
endif()
