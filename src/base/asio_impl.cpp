// Asio's compiled part, once for the whole program. Every other file sees BOOST_ASIO_SEPARATE_COMPILATION (set on
// quill_headers) and only declares these functions, instead of parsing and generating them again in each batch.
#include <boost/asio/impl/src.hpp>
