# Updates: the update service (manifest, download, minisign check, atomic
# replacement, restart) in the desktop library, its configured endpoint and
# key, and its tests.
#
# The release key's secret half never enters the repository: only the
# public key is configured here. Until the maintainers provide the real host
# and key, the endpoint is under the reserved .invalid domain (no request
# leaves the machine) and the key is one whose secret half was destroyed.
set(BRANTLE_UPDATE_ENDPOINT "https://updates.brantle.invalid/desktop/latest.json" CACHE STRING
  "The update manifest's address (https, path /desktop/latest.json)")
set(BRANTLE_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDEwRDM2NDNDQzk1QTYzQQpSV1E2cHBYTVF6WU5RWGQ1cHJXYTlwbHNLQkdGZEpvSkdac0x6THRwNkxHTllQdEpaNXVJa1E2WAo="
  CACHE STRING "The release public key: base64 of the minisign public-key file")

find_package(CURL REQUIRED)
add_library(brantle-updater STATIC
  apps/desktop/platform/updater.cpp
  apps/desktop/platform/updater_install.cpp
  apps/desktop/platform/minisign.cpp
  apps/desktop/platform/update_transfer.cpp)
target_include_directories(brantle-updater PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(brantle-updater PRIVATE
  "BRANTLE_UPDATE_ENDPOINT=\"${BRANTLE_UPDATE_ENDPOINT}\"" "BRANTLE_UPDATE_PUBKEY=\"${BRANTLE_UPDATE_PUBKEY}\"")
target_link_libraries(brantle-updater PUBLIC brantle-local PRIVATE CURL::libcurl PkgConfig::SODIUM fmt::fmt)
target_link_libraries(brantle-desktop PUBLIC brantle-updater)

# The in-process tests (tests/local) drive the service against a real HTTPS
# server on loopback; the restart runs in a desktop session of its own.
if(TARGET brantle_local_tests)
  target_link_libraries(brantle_local_tests PRIVATE brantle-updater PkgConfig::SODIUM)
endif()

# The restart in a desktop session: tests/desktop_gui/update_restart_test.cpp.
if(TARGET brantle_desktop_gui_tests)
  target_link_libraries(brantle_desktop_gui_tests PRIVATE PkgConfig::SODIUM)
  target_compile_definitions(brantle_desktop_gui_tests PRIVATE
    BRANTLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NODE_EXECUTABLE="${NODE_EXECUTABLE}"
    BRANTLE_HTTPS_FILES_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/https-files.mjs"
    BRANTLE_MAKE_TEST_CA="${CMAKE_SOURCE_DIR}/tests/interop/workspace_server/make-test-ca"
    BRANTLE_APP_LIBRARY="${BRANTLE_APP_LIBRARY}" BRANTLE_NEXT_DIR="${BRANTLE_NEXT_DIR}"
    BRANTLE_NEXT_VERSION_TEXT="${BRANTLE_NEXT_VERSION}" BRANTLE_CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(brantle_desktop_gui_tests brantle-update-next)
endif()

# The update benchmarks: memory of a large install, time of a restart
# (bench/updates/update_bench.cpp; run inside tests/support/desktop-env).
if(BRANTLE_BENCH AND TARGET brantle-headless)
  add_executable(bench_updates ${CMAKE_SOURCE_DIR}/bench/updates/update_bench.cpp)
  target_link_libraries(bench_updates PRIVATE brantle-updater PkgConfig::SODIUM OpenSSL::Crypto GTest::gtest)
  target_include_directories(bench_updates PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_updates PRIVATE
    BRANTLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
    BRANTLE_APP_LIBRARY="${BRANTLE_APP_LIBRARY}"
    NODE_EXECUTABLE="${NODE_EXECUTABLE}"
    BRANTLE_HTTPS_FILES_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/https-files.mjs"
    BRANTLE_MAKE_TEST_CA="${CMAKE_SOURCE_DIR}/tests/interop/workspace_server/make-test-ca")
  add_dependencies(bench_updates brantle-headless)
endif()
