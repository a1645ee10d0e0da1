// Asio's compiled part (its sockets, timers, resolver, and the OpenSSL stream) for every library
// and program of the collector: the mailer is the lowest library that talks over a socket. The
// build defines BOOST_ASIO_SEPARATE_COMPILATION for each file that includes Asio, so those files
// find these functions here instead of compiling them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
