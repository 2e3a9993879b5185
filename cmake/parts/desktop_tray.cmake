# The tray, the shell bridge and the quick-note keys: in-process checks of
# SystemShell and the brantle program driven through its tray icon (over
# the session bus), its window titles and X key events. One desktop session
# for the suite, with PulseAudio (the record item) and a keyring.

file(GLOB BRANTLE_DESKTOP_TRAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/desktop_tray/*.cpp)
if(BRANTLE_DESKTOP_TRAY_SOURCES)
  add_executable(brantle_desktop_tray_tests ${BRANTLE_DESKTOP_TRAY_SOURCES}
    ${CMAKE_SOURCE_DIR}/tests/desktop_gui/x11_close.cpp ${CMAKE_SOURCE_DIR}/tests/local/support.cpp)
  target_link_libraries(brantle_desktop_tray_tests PRIVATE brantle-desktop PkgConfig::GTK3 PkgConfig::WEBKIT
    PkgConfig::X11 GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_desktop_tray_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brantle_desktop_tray_tests PRIVATE
    BRANTLE_PATH="$<TARGET_FILE:brantle>"
    BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
    BRANTLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(brantle_desktop_tray_tests brantle brantle-headless)
  add_test(NAME desktop_tray
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/desktop-env --pulse --keyring
      $<TARGET_FILE:brantle_desktop_tray_tests>)
  # GTK and WebKit keep allocations to the end of the process.
  set_tests_properties(desktop_tray PROPERTIES TIMEOUT 900 LABELS desktop
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()

# Tray benchmark: how long a worker waits for the main loop in set_recording
# (run inside tests/support/desktop-env; never a test).
if(BRANTLE_BENCH)
  add_executable(bench_desktop_tray ${CMAKE_SOURCE_DIR}/bench/desktop/tray_bench.cpp)
  target_link_libraries(bench_desktop_tray PRIVATE brantle-desktop PkgConfig::GTK3)
  target_include_directories(bench_desktop_tray PRIVATE ${CMAKE_SOURCE_DIR})
endif()
