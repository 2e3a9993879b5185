// Beast is compiled here once (separate compilation), instead of in every
// file that includes its headers; Asio's part is in brantle-core.
#include <boost/beast/src.hpp>
