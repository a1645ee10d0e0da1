// The HTTPS endpoint: one event loop owns every connection; handlers that block run on a
// small pool of worker threads. See the essay atop https_server.cpp.
//
// HttpsServer::listen()     — opens the listening socket, then loads certificate and key
//                             from the one PEM file.
// HttpsServer::serve()      — runs the event loop on the calling thread until a stop has
//                             drained or accepting fails for good.
// HttpsServer::stop()       — from any thread: stops accepting, ends waiting connections;
//                             requests in progress finish, then serve() returns.
// HttpsServer::drained()    — after serve(): whether every request finished within the
//                             drain limit (if not, worker threads may still be busy).
// HttpsServer::onSignal()   — before serve(): runs `action` on the loop each time `signo`
//                             arrives; serve() unblocks it in its thread (block it early to
//                             keep it pending until then).
// HttpsServer::schedule()   — from any thread: runs `task` on a worker after `first`, then
//                             again after whatever delay it returns, until it returns none
//                             or the server stops.
// HttpsServer::scheduleOnLoop() — the same, but `task` runs on the loop's own thread: for
//                             short work that must prove the loop itself still turns.
// HttpsServer::reloadCertificate() — from any thread: new connections get
//                             the certificate and key now in the file; on failure the old
//                             pair stays.
// HttpsServer::port()       — the port actually listened on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector/http_types.h"
#include "util/error.h"

namespace collector {

struct ServerLimits {
  std::chrono::milliseconds firstRequest{10'000};  // accept to the end of the first header, TLS included
  std::chrono::milliseconds readRequest{60'000};   // a request's body; a later request's header
  std::chrono::milliseconds idle{120'000};         // waiting for the next request on a kept connection
  std::chrono::milliseconds write{60'000};         // writing one answer
  std::chrono::milliseconds drain{90'000};         // how long a stop waits for requests in progress
  std::size_t maxConnections = 0;                  // 0: what the open-file limit allows
  std::size_t perUserConnections = 64;             // for each local user other than root
  std::size_t workers = 8;                         // threads for handlers that block
};

class HttpsServer {
 public:
  using Task = std::function<std::optional<std::chrono::milliseconds>()>;

  static util::Result<std::unique_ptr<HttpsServer>> listen(const std::string& host, const std::string& port,
                                                           const std::string& certFile, Handler handler,
                                                           ServerLimits limits = {});
  ~HttpsServer();

  util::Status serve();
  void stop();
  bool drained() const;
  void onSignal(int signo, std::function<void()> action);
  void schedule(std::chrono::milliseconds first, Task task);
  void scheduleOnLoop(std::chrono::milliseconds first, Task task);
  util::Status reloadCertificate(const std::string& certFile);
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace collector
