# The pages-API benchmark: a tool that fills a workspace with pages; the
# load itself comes from bench/pages_api/run (wrk against brantle-headless).
if(BRANTLE_BENCH)
  add_executable(bench_pages_seed ${CMAKE_SOURCE_DIR}/bench/pages_api/seed_pages.cpp)
  target_link_libraries(bench_pages_seed PRIVATE brantle-core)
endif()
# The PATCH benchmark's floor: a page title written straight through SQLite
# (bench/pages_api/patch_run).
if(BRANTLE_BENCH)
  add_executable(bench_raw_title_txn ${CMAKE_SOURCE_DIR}/bench/pages_api/raw_title_txn.cpp)
  target_link_libraries(bench_raw_title_txn PRIVATE SQLite::SQLite3)
endif()
