// Asio's TLS code, on its own so that a program without TLS pulls in neither it nor OpenSSL's TLS library.
#include <boost/asio/ssl/impl/src.hpp>
