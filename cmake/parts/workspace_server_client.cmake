# Tests of the workspace-server client (tests/client, against the test
# workspace server) and of the device token in a real Secret Service
# (tests/keyring, run inside tests/support/keyring-session). This part sorts
# after workspace_server.cmake, which defines brantle_use_workspace_server.

if(NODE_EXECUTABLE)
  brantle_test_suite(brantle_client_tests tests/client brantle-local)
  if(TARGET brantle_client_tests)
    brantle_use_workspace_server(brantle_client_tests)
  endif()
endif()

# The keyring suite is one CTest test per run: the script starts the bus and
# the keyring daemon, so nothing is started by hand. The token the tests use
# must never appear in their output.
file(GLOB KEYRING_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/keyring/*.cpp)
if(KEYRING_TEST_SOURCES)
  add_executable(brantle_keyring_tests ${KEYRING_TEST_SOURCES})
  target_link_libraries(brantle_keyring_tests PRIVATE brantle-local GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_keyring_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME keyring_secret_service
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/keyring-session $<TARGET_FILE:brantle_keyring_tests>)
  add_test(NAME keyring_no_bus
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/keyring-session
      env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY BRANTLE_KEYRING_NO_BUS=1 $<TARGET_FILE:brantle_keyring_tests>)
  set_tests_properties(keyring_secret_service keyring_no_bus PROPERTIES
    TIMEOUT 120 FAIL_REGULAR_EXPRESSION "dtok-7f3c9e1a-keyring-only")
endif()

# The client's benchmark (bench/client, never run as a test): it starts the
# test workspace server through the tests' fixture.
if(BRANTLE_BENCH AND NODE_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/bench/client)
  add_executable(bench_client ${CMAKE_SOURCE_DIR}/bench/client/client_bench.cpp)
  target_link_libraries(bench_client PRIVATE brantle-local GTest::gtest)
  target_include_directories(bench_client PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_client PRIVATE BRANTLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  brantle_use_workspace_server(bench_client)
endif()

# Connecting and signing out with the real program (tests/connect): the
# headless tool against the test workspace server, its token in a real
# Secret Service inside keyring-session.
file(GLOB CONNECT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/connect/*.cpp)
if(NODE_EXECUTABLE AND CONNECT_TEST_SOURCES)
  add_executable(brantle_connect_tests ${CONNECT_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_link_libraries(brantle_connect_tests PRIVATE brantle-local GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_connect_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brantle_connect_tests PRIVATE BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>")
  add_dependencies(brantle_connect_tests brantle-headless)
  brantle_use_workspace_server(brantle_connect_tests)
  add_test(NAME connect_keyring
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/keyring-session $<TARGET_FILE:brantle_connect_tests>)
  set_tests_properties(connect_keyring PROPERTIES TIMEOUT 300)
endif()
