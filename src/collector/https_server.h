// The HTTPS endpoint: one thread per connection, HTTP/1.1 keep-alive, a deadline before
// every read and write, and a cap on concurrent connections.
//
// HttpsServer::Listen()   — opens the listening socket, then loads certificate and key
//                           from the one PEM file.
// HttpsServer::Serve()    — accepts and serves until Stop() or a lasting accept failure.
// HttpsServer::Stop()     — stops accepting and closes idle connections; requests in
//                           progress finish; Serve() returns once they have (within a bound).
// HttpsServer::Port()     — the port actually listened on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "collector/http_types.h"
#include "util/error.h"

namespace collector {

struct ServerLimits {
  std::chrono::milliseconds readRequest{60'000};  // the whole request, header and body
  std::chrono::milliseconds idle{120'000};        // waiting for the next request on a kept connection
  std::chrono::milliseconds write{60'000};        // writing one answer
  std::chrono::milliseconds drain{90'000};        // how long Stop() waits for requests in progress
  std::size_t maxConnections = 256;
};

class HttpsServer {
 public:
  static util::Result<std::unique_ptr<HttpsServer>> Listen(const std::string& host, const std::string& port,
                                                           const std::string& certFile, Handler handler,
                                                           ServerLimits limits = {});
  ~HttpsServer();

  util::Status Serve();
  void Stop();
  std::uint16_t Port() const;

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace collector
