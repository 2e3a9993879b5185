# Deep links and second launches. The guard's tests drive its GLib main
# loop, so the display-free desktop suite sees GLib; the launch tests run
# the brantle program in their own desktop session.

if(TARGET brantle_desktop_tests)
  target_link_libraries(brantle_desktop_tests PRIVATE PkgConfig::GTK3)
endif()

add_executable(brantle_desktop_links_tests
  ${CMAKE_SOURCE_DIR}/tests/desktop_links/launch_test.cpp ${CMAKE_SOURCE_DIR}/tests/desktop_gui/x11_close.cpp)
if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()
target_link_libraries(brantle_desktop_links_tests PRIVATE PkgConfig::X11 GTest::gtest GTest::gtest_main)
target_include_directories(brantle_desktop_links_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(brantle_desktop_links_tests PRIVATE
  BRANTLE_PATH="$<TARGET_FILE:brantle>"
  BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
  BRANTLE_LAUNCH_CLIENT="${CMAKE_SOURCE_DIR}/tests/support/launch-client")
add_dependencies(brantle_desktop_links_tests brantle brantle-headless)
add_test(NAME desktop_links
  COMMAND ${CMAKE_SOURCE_DIR}/tests/support/desktop-env $<TARGET_FILE:brantle_desktop_links_tests>)
set_tests_properties(desktop_links PROPERTIES TIMEOUT 900 LABELS desktop
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
