// One TCP connection to a mail server, upgradable to TLS, where every step has a time
// limit. This is the one place that talks to Boost.Asio and OpenSSL.
//
// Connection::Open()     — resolves the host and port and connects within the connect limit.
// Connection::ReadLine() — the next line from the server without its line end, within the reply limit.
// Connection::Write()    — sends all bytes, within the reply limit.
// Connection::StartTls() — TLS client handshake within the handshake limit; the certificate must
//                          chain to the default trust store and be valid for the given host name.
// The destructor closes the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mailer/timeouts.h"
#include "util/error.h"

namespace mailer {

class Connection {
 public:
  static util::Result<std::unique_ptr<Connection>> Open(const std::string& host, const std::string& port,
                                                        const Timeouts& timeouts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  util::Result<std::string> ReadLine();
  util::Status Write(std::string_view bytes);
  util::Status StartTls(const std::string& serverName);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mailer
