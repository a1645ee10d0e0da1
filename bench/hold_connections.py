#!/usr/bin/python3
"""Opens COUNT TCP connections to 127.0.0.1:PORT and holds them without sending a byte.

  prlimit --nofile=12000:12000 bench/hold_connections.py PORT COUNT

Needs an open-file limit above COUNT (hence prlimit). Prints one JSON line once every connect
has finished ({"connected": n, "failed": n, "seconds": s}); then, for each line read from
standard input, one JSON line saying how many connections the server has not closed yet
({"open": n, "closed": n}). Ends, closing them all, at the end of standard input.
"""
import json
import os
import select
import socket
import sys
import time


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    start = time.monotonic()
    pending, connected, failed = {}, [], 0
    poller = select.epoll()
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # EINPROGRESS
            failed += 1
            s.close()
            continue
        pending[s.fileno()] = s
        poller.register(s.fileno(), select.EPOLLOUT)
    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(1.0):
            s = pending.pop(fd)
            poller.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(s)
            else:
                failed += 1
                s.close()
    failed += len(pending)
    print(json.dumps({"connected": len(connected), "failed": failed,
                      "seconds": round(time.monotonic() - start, 3)}), flush=True)

    for fd in [s.fileno() for s in connected]:
        poller.register(fd, select.EPOLLIN | select.EPOLLRDHUP)
    for _ in sys.stdin:
        # A connection the server closed is readable (end of file or a reset); nothing else
        # can be, since the servers speak only after the client's first byte.
        events = poller.poll(0, len(connected) + 1)
        kinds = {}
        for _, e in events:
            kinds[e] = kinds.get(e, 0) + 1
        print(json.dumps({"open": len(connected) - len(events), "closed": len(events), "events": kinds}), flush=True)
    for s in connected:
        s.close()
    os._exit(0)


if __name__ == "__main__":
    main()
