// Who holds the server's connection slots, and whom to let go when a newcomer needs one.
//
// A connection is *waiting* while it has not sent a complete request header: handshaking,
// silent, half-way through a header, or idle between requests. Waiting connections cost the
// server nothing but a slot, so they are the ones given up for newcomers, oldest first, as
// nginx reuses its idle connections. A connection inside a request is never dropped.
//
// Local users other than root get a share of the slots each; root (under whom the Monit
// agent runs) has no share and is never dropped to make room for another user.
//
// Owners are asked (of the kernel, through the `owners` function) only once they could
// matter: while the table holds fewer connections than one user's share and has room, no
// user can be over its share and nobody gives way, so a newcomer is let in unasked. From the
// newcomer that meets either bound on, every connection not yet asked about is asked, once,
// and so is each newcomer; dropping for descriptors asks first too. An owner that can't be
// told (the client has gone, no socket diagnostics) counts as unknown: no share, not root.
//
// ConnectionTable::admit()          — takes a newcomer whose client is `peer` (the key the
//                                     owners function is asked with), dropping waiting
//                                     connections as needed; none when it must be refused.
// ConnectionTable::setWaiting()     — marks a connection waiting or inside a request.
// ConnectionTable::remove()         — frees the slot of a connection that has ended.
// ConnectionTable::dropOldestWaiting() — lets one waiting connection go (out of descriptors).
// ConnectionTable::dropAllWaiting() — lets every waiting connection go (stopping).
// ConnectionTable::dropAll()        — lets every connection go, inside a request too (a stop
//                                     that outlived its drain limit).
// ConnectionTable::size()           — connections held.
// ConnectionTable::asked()          — owners asked so far.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

namespace collector {

class ConnectionTable {
 public:
  // The local user owning a client socket; none when it can't be told.
  using Owners = std::function<std::optional<uid_t>(std::uint64_t peer)>;

  struct Entry {
    std::uint64_t peer = 0;
    std::optional<uid_t> owner;
    bool asked = false;  // owner asked (it may still be unknown)
    bool waiting = true;
    std::function<void()> drop;  // closes the connection; its remove() follows later
  };
  using Handle = std::list<Entry>::iterator;

  ConnectionTable(std::size_t capacity, std::size_t perUser, Owners owners)
      : capacity_(capacity), perUser_(perUser), owners_(std::move(owners)) {}

  std::optional<Handle> admit(std::uint64_t peer, std::function<void()> drop);
  void setWaiting(Handle h, bool waiting) { h->waiting = waiting; }
  void remove(Handle h);
  bool dropOldestWaiting();
  void dropAllWaiting();
  void dropAll();
  std::size_t size() const { return held_; }
  std::size_t asked() const { return asked_; }

 private:
  std::optional<uid_t> ask(std::uint64_t peer);
  void askAll();
  static bool isRoot(const std::optional<uid_t>& owner) { return owner && *owner == 0; }
  bool dropEntry(Handle h);
  void releaseSlot(const Entry& e);
  std::optional<Handle> oldestWaiting(bool rootToo);

  std::size_t capacity_;
  std::size_t perUser_;
  std::list<Entry> entries_;  // in order of arrival
  std::size_t held_ = 0;      // entries not yet dropped
  Owners owners_;
  std::size_t asked_ = 0;
  std::unordered_map<uid_t, std::size_t> perOwner_;  // held connections of each known owner
};

}  // namespace collector
