#include "mailer/address.h"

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

}  // namespace mailer
