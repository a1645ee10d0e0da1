"""A local user who tries to keep the agent out: many connections that never finish a request.

  attacker.py PORT silent COUNT     connect and say nothing
  attacker.py PORT stall COUNT      finish TLS, send half a request header, then nothing
  attacker.py PORT plain SECONDS    plain-text requests on the TLS port, one after another

COUNT connections are kept open: one the server closes is opened again at once. Prints
READY once the first COUNT attempts are made, then runs until killed (plain: for SECONDS).
"""
import errno
import selectors
import socket
import ssl
import sys
import time

HALF_HEADER = b"POST /collector HTTP/1.1\r\nHost: 127.0.0.1\r\n"


def hold(port, count, stall):
    sel = selectors.DefaultSelector()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        if stall:
            s = ctx.wrap_socket(s, do_handshake_on_connect=False)
            sel.register(s, selectors.EVENT_WRITE, "handshake")
        else:
            sel.register(s, selectors.EVENT_READ, "silent")
        return True

    def reopen(s):
        sel.unregister(s)
        s.close()
        open_one()

    opened = 0
    while opened < count:
        if open_one():
            opened += 1
        else:
            time.sleep(0.01)
    print("READY", flush=True)
    while True:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                if key.data == "handshake":
                    s.do_handshake()
                    s.send(HALF_HEADER)
                    sel.modify(s, selectors.EVENT_READ, "stalled")
                    continue
                if s.recv(4096) == b"":
                    reopen(s)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError) as e:
                want = selectors.EVENT_READ if isinstance(e, ssl.SSLWantReadError) else selectors.EVENT_WRITE
                sel.modify(s, want, key.data)
            except (OSError, ssl.SSLError):
                reopen(s)


def plain(port, seconds):
    print("READY", flush=True)
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                while s.recv(4096):
                    pass
        except OSError:
            pass


if __name__ == "__main__":
    port, mode, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    if mode == "plain":
        plain(port, n)
    else:
        hold(port, n, stall=mode == "stall")
