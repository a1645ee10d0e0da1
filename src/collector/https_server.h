// The HTTPS endpoint on an EventLoop: the listening socket, the connection table and every
// session run on the loop; handlers that answer Deferred run on the loop's workers. See the
// essay atop https_server.cpp.
//
// HttpsServer::listen()     — opens the listening socket, then loads certificate and key
//                             from the one PEM file; accepting starts when the loop runs and
//                             ends when it stops (requests in progress finish first).
// ~HttpsServer()            — after the loop's run() has returned. After an undrained stop it
//                             closes the connections still open and returns at once: their
//                             sessions end without the loop's help, and a worker still
//                             running a handler owns all it uses (the loop's destruction
//                             waits for it). Destroy the server before its loop.
// HttpsServer::reloadCertificate() — from any thread: new connections get
//                             the certificate and key now in the file; on failure the old
//                             pair stays.
// HttpsServer::port()       — the port actually listened on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "collector/event_loop.h"
#include "collector/http_types.h"
#include "util/error.h"

namespace collector {

struct ServerLimits {
  std::chrono::milliseconds firstRequest{10'000};  // accept to the end of the first header, TLS included
  std::chrono::milliseconds readRequest{60'000};   // a request's body; a later request's header
  std::chrono::milliseconds idle{120'000};         // waiting for the next request on a kept connection
  std::chrono::milliseconds write{60'000};         // writing one answer
  std::size_t maxConnections = 0;                  // 0: what the open-file limit allows
  std::size_t perUserConnections = 64;             // for each local user other than root
};

class HttpsServer {
 public:
  static util::Result<std::unique_ptr<HttpsServer>> listen(EventLoop& loop, const std::string& host,
                                                           const std::string& port, const std::string& certFile,
                                                           Handler handler, ServerLimits limits = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  util::Status reloadCertificate(const std::string& certFile);
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit HttpsServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace collector
