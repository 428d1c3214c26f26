// Asio's non-template code, compiled once here instead of inline in every file that includes Asio
// (BOOST_ASIO_SEPARATE_COMPILATION, set for every target).
#include <boost/asio/impl/src.hpp>
