#include "mailer/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace mailer {

namespace {

util::Error addrError(std::string_view addr, std::string_view why) {
  std::string text;
  if (!addr.empty()) {
    text += "address ";
    text += addr;
    text += ": ";
  }
  text += why;
  return {std::move(text)};
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

}  // namespace

util::Result<HostPort> splitHostPort(std::string_view hostport) {
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::unexpected(addrError(hostport, kMissingPort));

  std::string_view host;
  std::size_t j = 0;  // no '[' may follow this position
  std::size_t k = 0;  // no ']' may follow this position
  if (hostport.front() == '[') {
    // The first ']' must stand right before the last ':'.
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return std::unexpected(addrError(hostport, kMissingPort));
    if (end + 1 != i) {
      return std::unexpected(addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::unexpected(addrError(hostport, kTooManyColons));
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return std::unexpected(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return std::unexpected(addrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

util::Result<HostPort> serverAddress(std::string_view entry) {
  auto split = splitHostPort(entry);
  if (split) return split;  // taken as it comes, even with an empty host or port
  auto withDefault = splitHostPort(std::string(entry) + ":25");
  if (!withDefault || withDefault->host.empty() || withDefault->port.empty()) {
    return util::Fail("invalid mail server address: ", split.error());
  }
  return withDefault;
}

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // the root's dot: still the same name
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower == "localhost") return true;
  // inet_pton takes only the dotted-quad and the standard IPv6 forms: "127.1" or "0x7f.0.0.1",
  // which a resolver might still take for loopback, are not loopback entries here.
  unsigned char v4[4];
  if (inet_pton(AF_INET, lower.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, lower.c_str(), v6) == 1) {
    return std::all_of(v6, v6 + 15, [](unsigned char b) { return b == 0; }) && v6[15] == 1;
  }
  return false;
}

}  // namespace mailer
