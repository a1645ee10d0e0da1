// The server's certificate and key, loaded as start-up loads them: the collector's HTTPS server
// and trelvikctl check read the same file the same way.
//
// loadServerContext(certFile) — a server context with the certificate chain and key from one
//                  PEM file, checked against each other; TLS 1.2 at least; record buffers are
//                  released between reads (SSL_MODE_RELEASE_BUFFERS). "tls: failed to load
//                  certificate from FILE: reason", "... private key ...", "tls: private key
//                  does not match public key", or the system's words for a file that can't be
//                  opened.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "util/error.h"

namespace control {

util::Result<std::shared_ptr<boost::asio::ssl::context>> loadServerContext(const std::string& certFile);

}  // namespace control
