// Which local user owns the other end of a loopback TCP connection, asked of the kernel
// through NETLINK_SOCK_DIAG (the interface `ss -e` uses).
//
// SocketOwners::Open()  — opens the netlink socket once; fails where the kernel has no
//                         socket diagnostics (then no owner can be known).
// SocketOwners::Uid()   — the uid that owns the TCP socket whose local end is `from` and
//                         whose remote end is `to` (IPv4, host byte order); an error when
//                         no such socket exists (the client closed it already) or the
//                         kernel refuses to say.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "util/error.h"
#include "util/fd.h"

namespace util {

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;
};

class SocketOwners {
 public:
  static Result<SocketOwners> Open();
  Result<uid_t> Uid(Ipv4Endpoint from, Ipv4Endpoint to) const;

 private:
  explicit SocketOwners(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace util
