# brantle-local: the local server library, the brantle-headless tool, the
# embedded web interface and the local-server tests.

find_package(Boost 1.81 REQUIRED)
find_package(Threads REQUIRED)

# ---------------------------------------------------------------- ui_assets
# A small generator turns apps/desktop/web/ into one C++ source with the files
# sorted by path, so the table can be searched by binary search at run time.
add_executable(brantle-embed-ui apps/desktop/tools/embed_ui.cpp)
target_link_libraries(brantle-embed-ui PRIVATE OpenSSL::Crypto)

file(GLOB_RECURSE BRANTLE_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/apps/desktop/web/*)
set(BRANTLE_UI_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets_data.cpp)
add_custom_command(
  OUTPUT ${BRANTLE_UI_CPP}
  COMMAND brantle-embed-ui ${CMAKE_SOURCE_DIR}/apps/desktop/web ${BRANTLE_UI_CPP}
  DEPENDS brantle-embed-ui ${BRANTLE_UI_FILES}
  COMMENT "Embedding the web interface"
  VERBATIM)

# ---------------------------------------------------------------- brantle-local
brantle_glob_sources(LOCAL_SOURCES apps/desktop/local)
add_library(brantle-local STATIC ${LOCAL_SOURCES} ${BRANTLE_UI_CPP})
target_include_directories(brantle-local PUBLIC ${CMAKE_SOURCE_DIR})
# Asio and Beast are compiled once, in asio_impl.cpp.
target_compile_definitions(brantle-local PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
# GCC 12 reports a false "may be used uninitialized" inside Beast's parser
# (boost::optional) when sanitizers are on; it concerns only these files.
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/apps/desktop/local/http/asio_impl.cpp ${CMAKE_SOURCE_DIR}/apps/desktop/local/http/http_server.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-maybe-uninitialized")
target_link_libraries(brantle-local PUBLIC brantle-core Boost::headers Threads::Threads OpenSSL::Crypto fmt::fmt)

# The program's version, set here only: the shell library's file name, the
# version the program reports and the one updates compare with.
set(BRANTLE_VERSION "0.2.0" CACHE STRING "The program's version (major.minor.patch)")
add_library(brantle-version STATIC apps/desktop/version.cpp)
target_include_directories(brantle-version PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(brantle-version PRIVATE BRANTLE_VERSION_TEXT="${BRANTLE_VERSION}")
target_link_libraries(brantle-local PUBLIC brantle-version)
set(BRANTLE_APP_LIBRARY "brantle-app-${BRANTLE_VERSION}.so")

# The server without the shell; its --desktop mode loads the shell library
# (cmake/parts/desktop.cmake) at run time, so GTK and WebKitGTK stay out.
add_executable(brantle-headless apps/desktop/headless_main.cpp)
target_link_libraries(brantle-headless PRIVATE brantle-local ${CMAKE_DL_LIBS})
target_compile_definitions(brantle-headless PRIVATE BRANTLE_APP_LIBRARY="${BRANTLE_APP_LIBRARY}")

# libcurl plays the web view in the end-to-end tests (cookies, redirects).
find_package(CURL REQUIRED)
brantle_test_suite(brantle_local_tests tests/local brantle-local CURL::libcurl)
if(TARGET brantle_local_tests)
  # Tests that drive the headless tool as a child process find it here.
  target_compile_definitions(brantle_local_tests PRIVATE BRANTLE_HEADLESS_PATH="$<TARGET_FILE:brantle-headless>")
  add_dependencies(brantle_local_tests brantle-headless)
endif()
