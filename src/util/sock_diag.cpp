#include "util/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace util {

Result<SocketOwners> SocketOwners::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail("netlink socket: " + ErrnoText(errno));
  return SocketOwners(UniqueFd(fd));
}

// One exact-match query: the kernel answers with one inet_diag_msg for the socket whose
// four-tuple is given, or with an error (ENOENT when it is gone). The reply comes within
// the send, so the blocking receive never waits.
Result<uid_t> SocketOwners::Uid(Ipv4Endpoint from, Ipv4Endpoint to) const {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(from.port);
  query.request.id.idiag_dport = htons(to.port);
  query.request.id.idiag_src[0] = htonl(from.address);
  query.request.id.idiag_dst[0] = htonl(to.address);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  ssize_t n;
  do {
    n = ::send(fd_.get(), &query, sizeof query, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail("netlink send: " + ErrnoText(errno));

  alignas(nlmsghdr) char reply[8192];
  do {
    n = ::recv(fd_.get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail("netlink recv: " + ErrnoText(errno));

  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return Fail("sock_diag: " + ErrnoText(-err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
    }
  }
  return Fail("sock_diag: no answer");
}

Result<std::uint64_t> RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail("getrlimit: " + ErrnoText(errno));
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail("setrlimit: " + ErrnoText(errno));
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace util
