/*
 * Asks the kernel over a netlink socket which user owns a TCP connection's end. The socket is
 * opened once and kept; each query sends one request on it, reads one reply into a local buffer
 * and walks the netlink messages there until one carries an error or the socket's description.
 */
#include "util/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "util/sys.h"

namespace util {

Result<SocketOwners> SocketOwners::Open() {
  auto fd = sys::openSocket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (!fd) return Fail("netlink ", fd.error());
  return SocketOwners(std::move(*fd));
}

// One exact-match query: the kernel answers with one inet_diag_msg for the socket whose
// four-tuple is given, or with an error (ENOENT when it is gone). The reply comes within
// the send, so the blocking receive never waits.
Result<uid_t> SocketOwners::Uid(Ipv4Endpoint from, Ipv4Endpoint to) const {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // Header and request go out as one message, so the length covers both: 16 + 56 = 72 bytes.
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // A bit for each TCP state, so the connection's state doesn't narrow the search.
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(from.port);
  query.request.id.idiag_dport = htons(to.port);
  query.request.id.idiag_src[0] = htonl(from.address);
  query.request.id.idiag_dst[0] = htonl(to.address);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  if (auto sent = sys::sendBytes(fd_.get(), &query, sizeof query); !sent) return Fail("netlink ", sent.error());

  alignas(nlmsghdr) char reply[8192];
  auto received = sys::receive(fd_.get(), reply, sizeof reply);
  if (!received) return Fail("netlink ", received.error());

  auto len = static_cast<unsigned>(*received);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Netlink carries the errno value negated, -2 for ENOENT, so the sign is turned back for the
      // text.
      return Fail("sock_diag: " + errnoText(-err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
    }
  }
  return Fail("sock_diag: no answer");
}

}  // namespace util
