// Boost.URL's compiled part, once for the OpenAPI client.
#include <boost/url/src.hpp>
