# Desktop mode: the GTK 3 shell with WebKitGTK 4.1 web views, its built-in
# content (the start-failure page, brotli-compressed) and icons, the brantle
# program, and its tests. The desktop suites run inside
# tests/support/desktop-env (Xvfb, a private D-Bus session, a notification
# daemon), one display per suite.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(TRAY REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 libnotify keybinder-3.0 x11)

add_executable(brantle-embed-shell apps/desktop/tools/embed_shell.cpp)
target_link_libraries(brantle-embed-shell PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)

file(GLOB BRANTLE_SHELL_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/apps/desktop/ui/* ${CMAKE_SOURCE_DIR}/apps/desktop/icons/*.png)
set(BRANTLE_SHELL_CPP ${CMAKE_BINARY_DIR}/generated/shell_content_data.cpp)
add_custom_command(
  OUTPUT ${BRANTLE_SHELL_CPP}
  COMMAND brantle-embed-shell ${CMAKE_SOURCE_DIR}/apps/desktop/ui ${CMAKE_SOURCE_DIR}/apps/desktop/icons
    ${BRANTLE_SHELL_CPP}
  DEPENDS brantle-embed-shell ${BRANTLE_SHELL_FILES}
  COMMENT "Embedding the shell's built-in content"
  VERBATIM)

# Everything under apps/desktop/app/ is the shell. The configuration and
# data-folder parts need no display; the window and run parts are the only
# ones that see GTK and WebKit.
file(GLOB BRANTLE_DESKTOP_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/apps/desktop/app/*.cpp)
list(REMOVE_ITEM BRANTLE_DESKTOP_APP_SOURCES ${CMAKE_SOURCE_DIR}/apps/desktop/app/single_instance.cpp)

# The single-instance guard's claim: all the brantle program itself links
# besides the C++ runtime and fmt, so a second launch ends before GTK,
# WebKitGTK and ICU load.
add_library(brantle-launch-guard STATIC apps/desktop/app/single_instance.cpp)
target_include_directories(brantle-launch-guard PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brantle-launch-guard PUBLIC fmt::fmt)

add_library(brantle-desktop STATIC
  ${BRANTLE_DESKTOP_APP_SOURCES} apps/desktop/platform/gio_system_opener.cpp ${BRANTLE_SHELL_CPP})
target_include_directories(brantle-desktop PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brantle-desktop PUBLIC brantle-local brantle-launch-guard PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLI
  PkgConfig::TRAY)

# The program is the guard and a loader; everything else is the shell
# library beside it (brantle-app-VERSION.so, loaded with dlopen). Symbols of
# the static libraries stay inside the library: only its entry points are
# seen. Further arguments are further sources (a version.cpp compiled for
# another version than the build's, whose program_version() then stands
# before the one in brantle-version).
function(brantle_app_library target version folder)
  add_library(${target} MODULE apps/desktop/app_library.cpp ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "brantle-app-${version}"
    LIBRARY_OUTPUT_DIRECTORY ${folder})
  target_link_libraries(${target} PRIVATE brantle-desktop brantle-worker)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()
function(brantle_loader target source version folder)
  add_executable(${target} ${source})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${folder})
  target_compile_definitions(${target} PRIVATE BRANTLE_APP_LIBRARY="brantle-app-${version}.so")
  target_link_libraries(${target} PRIVATE brantle-launch-guard ${CMAKE_DL_LIBS})
endfunction()

brantle_app_library(brantle-app ${BRANTLE_VERSION} ${CMAKE_BINARY_DIR})
brantle_loader(brantle apps/desktop/main.cpp ${BRANTLE_VERSION} ${CMAKE_BINARY_DIR})
# Whoever builds a program (the tests, the benchmarks) gets its library.
add_dependencies(brantle brantle-app)
add_dependencies(brantle-headless brantle-app)

# The next version of the same tree, for the update tests: the program,
# brantle-headless and the library again, linked from the same objects with
# the patch number raised (only version.cpp is compiled again), in
# update-next/ of the build folder.
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\.([0-9]+).*$" "\\3" brantle_patch "${BRANTLE_VERSION}")
string(REGEX REPLACE "^([0-9]+\\.[0-9]+)\\..*$" "\\1" brantle_minor "${BRANTLE_VERSION}")
math(EXPR brantle_patch "${brantle_patch} + 1")
set(BRANTLE_NEXT_VERSION "${brantle_minor}.${brantle_patch}")
set(BRANTLE_NEXT_DIR ${CMAKE_BINARY_DIR}/update-next)
brantle_app_library(brantle-app-next ${BRANTLE_NEXT_VERSION} ${BRANTLE_NEXT_DIR} apps/desktop/version.cpp)
target_compile_definitions(brantle-app-next PRIVATE BRANTLE_VERSION_TEXT="${BRANTLE_NEXT_VERSION}")
brantle_loader(brantle-next apps/desktop/main.cpp ${BRANTLE_NEXT_VERSION} ${BRANTLE_NEXT_DIR})
set_target_properties(brantle-next PROPERTIES OUTPUT_NAME brantle)
brantle_loader(brantle-headless-next apps/desktop/headless_main.cpp ${BRANTLE_NEXT_VERSION} ${BRANTLE_NEXT_DIR})
set_target_properties(brantle-headless-next PROPERTIES OUTPUT_NAME brantle-headless)
target_link_libraries(brantle-headless-next PRIVATE brantle-local brantle-worker brantle-audio-pulse)
add_custom_target(brantle-update-next DEPENDS brantle-app-next brantle-next brantle-headless-next)

# Every static library linked into the shell library is built as
# position-independent code; the whole closure is known only once every
# part has added its links.
function(brantle_position_independent target)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${property})
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(NOT TARGET ${link})
        continue()
      endif()
      get_target_property(imported ${link} IMPORTED)
      get_target_property(type ${link} TYPE)
      get_target_property(done ${link} POSITION_INDEPENDENT_CODE)
      if(imported OR NOT type STREQUAL "STATIC_LIBRARY" OR done)
        continue()
      endif()
      set_target_properties(${link} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      brantle_position_independent(${link})
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brantle_position_independent brantle-app)
if(TARGET brantle-app-next)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brantle_position_independent brantle-app-next)
endif()

# Installation: the program, its .desktop entry and the hicolor icons.
include(GNUInstallDirs)
install(TARGETS brantle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Beside the program, where it looks for it.
install(TARGETS brantle-app LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES apps/desktop/io.harvo.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES apps/desktop/icons/${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME io.harvo.desktop.png)
endforeach()

# Tests without a display: configuration, built-in content, data folder.
brantle_test_suite(brantle_desktop_tests tests/desktop brantle-desktop)
# The program's loader is tested with the built program and library.
target_compile_definitions(brantle_desktop_tests PRIVATE BRANTLE_PATH="$<TARGET_FILE:brantle>"
  BRANTLE_APP_LIBRARY="brantle-app-${BRANTLE_VERSION}.so"
  BRANTLE_VERSION_TEXT="${BRANTLE_VERSION}" BRANTLE_NEXT_VERSION_TEXT="${BRANTLE_NEXT_VERSION}"
  BRANTLE_NEXT_DIR="${BRANTLE_NEXT_DIR}" BRANTLE_CMAKE_COMMAND="${CMAKE_COMMAND}"
  BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
  BRANTLE_DESKTOP_ENTRY="${CMAKE_SOURCE_DIR}/apps/desktop/io.harvo.desktop.desktop")
# The install tests install this build and update it to the next version.
add_dependencies(brantle_desktop_tests brantle brantle-headless brantle-update-next)

# Tests with a display: the brantle program and the web views, one Xvfb
# for the whole suite. GTK and WebKit keep allocations to the end of the
# process that leak checking would report; our own code is checked by the
# suites above.
file(GLOB BRANTLE_DESKTOP_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/desktop_gui/*.cpp)
if(BRANTLE_DESKTOP_GUI_SOURCES)
  add_executable(brantle_desktop_gui_tests ${BRANTLE_DESKTOP_GUI_SOURCES})
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  target_link_libraries(brantle_desktop_gui_tests PRIVATE brantle-desktop PkgConfig::GTK3 PkgConfig::WEBKIT
    PkgConfig::X11 GTest::gtest GTest::gtest_main)
  target_include_directories(brantle_desktop_gui_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brantle_desktop_gui_tests PRIVATE
    BRANTLE_PATH="$<TARGET_FILE:brantle>"
    BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>"
    BRANTLE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(brantle_desktop_gui_tests brantle brantle-headless)
  add_test(NAME desktop_gui
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/desktop-env $<TARGET_FILE:brantle_desktop_gui_tests>)
  set_tests_properties(desktop_gui PROPERTIES TIMEOUT 900 LABELS desktop
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()

# Windows benchmark: re-creating the main window, memory of extra windows
# (run inside tests/support/desktop-env; never a test).
if(BRANTLE_BENCH)
  add_executable(bench_desktop_windows ${CMAKE_SOURCE_DIR}/bench/desktop/windows_bench.cpp)
  target_link_libraries(bench_desktop_windows PRIVATE brantle-desktop PkgConfig::GTK3 PkgConfig::WEBKIT)
  target_include_directories(bench_desktop_windows PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
