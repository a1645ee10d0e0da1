// One HTTP/1.1 request from the collector (a heartbeat's ping, an alert batch for Alertmanager),
// over the mailer's transport: every step by one deadline, TLS verified against the system's
// certificate authorities and the URL's host name, cut off within 50 ms by `cancelled`.
//
// sendHttp() — sends the request (with a body and its type when the body is not empty) and reads
//              the reply's status line: a 2xx is success, anything else the status as the error.
//              The rest of the reply is not read; the connection is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "control/http_url.h"
#include "util/error.h"

namespace collector {

util::Status sendHttp(const control::HttpUrl& url, std::string_view method, std::string_view target,
                      std::string_view contentType, std::string_view body, std::chrono::steady_clock::duration limit,
                      const std::atomic<bool>* cancelled = nullptr);

}  // namespace collector
