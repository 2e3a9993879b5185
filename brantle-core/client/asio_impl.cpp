// Boost.Asio is compiled here once (separate compilation) for every target
// that links brantle-core; Beast's part stays with the local server.
#include <boost/asio/impl/src.hpp>
