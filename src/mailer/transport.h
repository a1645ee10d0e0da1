// One TCP connection to a mail server, upgradable to TLS, where every step has a time
// limit. This is the one place that talks to Boost.Asio and OpenSSL.
//
// Transport::open()     — resolves the host and port and connects within the connect limit.
// Transport::readLine() — the next line from the server without its line end, within the reply limit.
// Transport::write()    — sends all bytes, within the reply limit.
// Transport::startTls() — TLS client handshake within the handshake limit; the certificate must
//                         chain to the default trust store and be valid for the given host name.
// The destructor closes the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mailer/timeouts.h"
#include "util/error.h"

namespace mailer {

class Transport {
 public:
  static util::Result<std::unique_ptr<Transport>> open(const std::string& host, const std::string& port,
                                                       const Timeouts& timeouts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  util::Result<std::string> readLine();
  util::Status write(std::string_view bytes);
  util::Status startTls(const std::string& serverName);

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mailer
