// One TCP connection to a mail server, upgradable to TLS, where every step ends by a deadline
// and can be cut off from another thread. This is the one place that talks to Boost.Asio and
// OpenSSL for the mailer.
//
// Transport::open()     — resolves the host and port and connects by the deadline. `cancelled`,
//                         when set, cuts off whatever step is in progress within 50 ms of
//                         turning true (the collector is stopping); the step fails.
// Transport::readLine() — the next line from the server without its line end, by the deadline.
//                         With `graceAtStop`, a stop lets the read go on for that long
//                         instead of cutting it off: that long after the stop was first seen,
//                         for every read together.
// Transport::write()    — sends all bytes by the deadline.
// Transport::startTls() — TLS client handshake by the deadline. With `verify` the certificate
//                         must chain to the default trust store and be valid for the given
//                         host name, and a certificate that is not sets `certificateRefused`;
//                         without, any certificate is taken (the session is encrypted, the
//                         peer unproven).
// Transport::close()    — closes the connection at once (a peer gone, a deadline passed).
// The destructor closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mailer/timeouts.h"
#include "util/error.h"

namespace mailer {

class Transport {
 public:
  static util::Result<std::unique_ptr<Transport>> open(const std::string& host, const std::string& port, Deadline by,
                                                       const std::atomic<bool>* cancelled = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  util::Result<std::string> readLine(Deadline by, std::chrono::milliseconds graceAtStop = {});
  util::Status write(std::string_view bytes, Deadline by);
  util::Status startTls(const std::string& serverName, Deadline by, bool verify = true,
                        bool* certificateRefused = nullptr);
  void close();

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mailer
