// Beast's compiled part, once for the whole program (BOOST_BEAST_SEPARATE_COMPILATION is set on quill_headers).
#include <boost/beast/src.hpp>
