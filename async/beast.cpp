// The one translation unit that compiles Boost.Beast; everything else includes its headers with
// BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
