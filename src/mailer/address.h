// Server entries of the mail_servers setting: "host:port", "[v6 host]:port" or a bare host.
//
// HostPort        — a host (brackets removed) and a port or service name.
// splitHostPort() — splits at the last colon; the errors name the fault as
//                   "address <entry>: missing port in address" and the like.
// serverAddress() — the host and port to reach for an entry (port 25 when none is given),
//                   or "invalid mail server address: <split error>".
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace mailer {

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

util::Result<HostPort> splitHostPort(std::string_view hostport);
util::Result<HostPort> serverAddress(std::string_view entry);
bool isLoopbackHost(std::string_view host);

}  // namespace mailer
