// Beast's non-template code, compiled once (BOOST_BEAST_SEPARATE_COMPILATION, set for every target).
#include <boost/beast/src.hpp>
