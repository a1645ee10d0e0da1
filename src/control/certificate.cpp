#include "control/certificate.h"

#include <fcntl.h>
#include <openssl/ssl.h>

#include "util/sys.h"

namespace control {

namespace asio = boost::asio;

util::Result<std::shared_ptr<asio::ssl::context>> loadServerContext(const std::string& certFile) {
  // Opened once first, so that a missing or unreadable file is told as the system words it.
  TRY_STATUS(util::sys::Open(certFile, O_RDONLY | O_CLOEXEC));
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3);
  // TLS 1.0 and 1.1 could only fail further on (no signature algorithm of theirs is allowed at
  // OpenSSL's security level), with an internal_error alert; refused here, a client that offers
  // no more is told protocol_version, as nginx tells it.
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return util::Fail("tls: failed to set the lowest protocol version");
  }
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return util::Fail("tls: failed to load certificate from " + certFile + ": " + ec.message());
  ctx->use_private_key_file(certFile, asio::ssl::context::pem, ec);
  if (ec) return util::Fail("tls: failed to load private key from " + certFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return util::Fail("tls: private key does not match public key");
  }
  return ctx;
}

}  // namespace control
