// The URLs the collector requests (the dead man's switch's, the fleet's Alertmanagers), read once
// into their parts. Request lines are made from them, so nothing that could end a line or a
// field gets in: any byte below 0x21, DEL or beyond ASCII, and user information ("user@"), is
// refused.
//
// HttpUrl          — scheme, host, port, path and query; for a heartbeat, the form of the
//                    service's pings: Healthchecks.io's (the default: the URL while healthy, the
//                    URL with "/fail" appended and the reason as a POST body when not) or Uptime
//                    Kuma's push URLs (a path with "/api/push/": status=up or status=down with
//                    msg=REASON in the query).
// ParseHttpUrl()   — the parts of an http:// or https:// URL, or why it is not one.
// HeartbeatRequest, heartbeatRequest() — the request a ping makes: method, target (path and
//                    query), body; `failure` is the reason, or none while healthy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace control {

struct HttpUrl {
  enum class Form { Healthchecks, UptimeKuma };
  bool https = false;
  std::string host;  // a name or an address (an IPv6 one without its brackets)
  std::string port;
  std::string path;   // at least "/"
  std::string query;  // without its "?"
  Form form = Form::Healthchecks;
  bool operator==(const HttpUrl&) const = default;
};

util::Result<HttpUrl> ParseHttpUrl(std::string_view url);

struct HeartbeatRequest {
  std::string method;
  std::string target;
  std::string body;
  bool operator==(const HeartbeatRequest&) const = default;
};

HeartbeatRequest heartbeatRequest(const HttpUrl& url, const std::optional<std::string>& failure);

}  // namespace control
