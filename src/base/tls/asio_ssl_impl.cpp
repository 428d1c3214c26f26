// Asio's TLS layer, compiled once (see asio_impl.cpp): it needs OpenSSL, which base_core does not link.
#include <boost/asio/ssl/impl/src.hpp>
