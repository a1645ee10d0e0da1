// Beast's compiled part (HTTP's field table, the error categories, the parser's tables), once
// for the collector's HTTPS server; the build defines BOOST_BEAST_SEPARATE_COMPILATION for each
// file that includes Beast.
#include <boost/beast/src.hpp>
