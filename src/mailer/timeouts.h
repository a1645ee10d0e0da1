// Time limits of one delivery attempt, so that a server that stops answering fails the
// attempt instead of holding up the report that raised the alert.
//
// Timeouts — limits for opening the connection, the TLS handshake and each server reply
//            (each write to the server is bounded by the reply limit as well).
#pragma once

#include <chrono>

namespace mailer {

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds reply{30000};
};

}  // namespace mailer
