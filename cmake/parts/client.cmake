# The workspace-server client (brantle-core/client): libcurl for HTTP, and
# Boost.Asio for awaiting requests from coroutines. Asio is compiled once,
# here in brantle-core (brantle-core/client/asio_impl.cpp), for every target.
# Private: only code that includes the client needs Asio, and it gets the
# same settings from brantle-local (the store's users stay as they were).
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
target_link_libraries(brantle-core PRIVATE CURL::libcurl Boost::headers)
target_compile_definitions(brantle-core PRIVATE BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)

# The credential store of the device token (apps/desktop/platform): the
# interface, an in-memory store for tests and the Secret Service store on
# libsecret. Only secret_service_credentials.cpp sees libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(brantle-credentials STATIC
  ${CMAKE_SOURCE_DIR}/apps/desktop/platform/memory_credential_store.cpp
  ${CMAKE_SOURCE_DIR}/apps/desktop/platform/secret_service_credentials.cpp)
target_include_directories(brantle-credentials PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brantle-credentials PRIVATE PkgConfig::LIBSECRET)
target_link_libraries(brantle-local PUBLIC brantle-credentials)
