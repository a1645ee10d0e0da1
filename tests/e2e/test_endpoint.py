"""The HTTPS endpoint of the real binary: credentials, methods, paths, TLS failures, how
connections end."""
import re
import socket
import ssl
import time
import unittest
import warnings

from harness import Collector, basic, insecure_context


def handshake_with_a_bad_finished(port):
    """A TLS 1.2 handshake whose client Finished (the last byte of the client's second flight,
    in the record protected by the new keys) arrives corrupted."""
    ctx = insecure_context()
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        flights = 0
        while flights < 2:
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            out = outgoing.read()
            if out:
                flights += 1
                if flights == 2:
                    out = out[:-1] + bytes([out[-1] ^ 0xFF])
                s.sendall(out)
            if flights < 2:
                incoming.write(s.recv(65536))
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass


class EndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Collector(params={"monit_password": "pa:ss"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.c.cleanup()

    def req(self, *a, **kw):
        kw.setdefault("auth", ("monit", "pa:ss"))
        return self.c.request(*a, **kw)

    def test_liveness(self):
        status, headers, body = self.req("GET", "/any/path?x=1")
        self.assertEqual((status, body), (200, b"ok"))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        status, headers, body = self.req("HEAD", "/")
        self.assertEqual((status, body), (200, b""))

    def test_credentials(self):
        for auth in [None, ("monit", "pa:s"), ("Monit", "pa:ss"), ("monit", "")]:
            status, headers, body = self.req("GET", "/", auth=auth)
            self.assertEqual((status, body), (401, b"Failed to authenticate\n"), auth)
            self.assertNotIn("WWW-Authenticate", headers)
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        status, _, _ = self.req("GET", "/", auth=None, headers={"Authorization": "basic bW9uaXQ6cGE6c3M="})
        self.assertEqual(status, 401)
        # Each refusal is one WARN line with the client's address and the user name given, at
        # most 3 a second from one address; a second later a line counts those left out. No
        # password, right or wrong, is ever written.
        self.c.wait_log("were left out")
        refused = [l for l in self.c.log_lines() if 'msg="Refused a request with wrong credentials"' in l]
        self.assertTrue(all(" level=WARN " in l and re.search(r" peer=127\.0\.0\.1:\d+ ", l) for l in refused))
        users = [re.search(r" user=(\S+) reason=", l).group(1) for l in refused]
        self.assertEqual(users[:3], ['""', "monit", "Monit"])
        left_out = [int(m.group(1)) for m in re.finditer(
            r' level=WARN msg="More requests with wrong credentials were left out" address=127\.0\.0\.1 count=(\d+)',
            self.c.log_text())]
        self.assertEqual(len(refused) + sum(left_out), 5, self.c.log_text())
        self.assertNotIn("pa:s", self.c.log_text())
        self.assertNotIn("Failed to authenticate", self.c.log_text())

    def test_methods_and_paths(self):
        status, headers, body = self.req("PUT", "/", body=b"x")
        self.assertEqual((status, headers["Allow"], body), (405, "GET, HEAD, POST", b"Method Not Allowed\n"))
        self.assertEqual(self.req("PUT", "/", auth=None)[0], 401)
        status, headers, _ = self.req("GET", "//a/./b/../c")
        self.assertEqual((status, headers["Location"]), (301, "/a/c"))

    def test_options_star_needs_no_credentials(self):
        conn = self.c.connection()
        conn.putrequest("OPTIONS", "*", skip_host=False)
        conn.endheaders()
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read(), resp.getheader("Content-Length")), (200, b"", "0"))
        conn.close()

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = self.c.connection()
        for _ in range(3):
            status, _, body = self.req("GET", "/", conn=conn)
            self.assertEqual((status, body), (200, b"ok"))
        conn.close()

    def test_garbage_and_failed_handshakes_are_logged_and_serving_goes_on(self):
        with socket.create_connection(("127.0.0.1", self.c.port)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            s.settimeout(10)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
        deadline = time.time() + 10
        while "TLS handshake error" not in self.c.log_text() and time.time() < deadline:
            time.sleep(0.05)
        line = [l for l in self.c.log_lines() if "TLS handshake error" in l][0]
        self.assertRegex(line, r' level=INFO msg="http: TLS handshake error from 127\.0\.0\.1:\d+: ')
        self.assertEqual(self.req("GET", "/")[0], 200)


    def test_connection_close_ends_with_close_notify(self):
        # A client that reads to the end sees the end of the TLS stream, not a truncation.
        ctx = insecure_context()
        with socket.create_connection(("127.0.0.1", self.c.port), timeout=10) as raw, \
                ctx.wrap_socket(raw, suppress_ragged_eofs=False) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("monit", "pa:ss").encode() +
                      b"\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):  # SSLEOFError without the server's close_notify
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            self.assertTrue(answer.endswith(b"\r\n\r\nok"), answer)
            s.unwrap()


class TlsFailuresTest(unittest.TestCase):
    """Handshake failures as the client sees them and as the log tells them; each test has a
    collector of its own, so that no other test's lines count against the log's budget."""

    def collector(self):
        c = Collector()
        self.addCleanup(c.cleanup)
        return c.start()

    def handshake_line(self, c, text):
        c.wait_log(text, timeout=10)
        lines = [l for l in c.log_lines() if "TLS handshake error" in l and text in l]
        self.assertEqual(len(lines), 1, c.log_text())
        return lines[0]

    def test_a_client_of_tls_1_1_is_told_protocol_version(self):
        c = self.collector()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLSv1_1 itself is deprecated
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("ALL:@SECLEVEL=0")  # what such a client offers at all
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as raw:
            with self.assertRaises(ssl.SSLError) as failed:
                ctx.wrap_socket(raw)
        self.assertEqual(failed.exception.reason, "TLSV1_ALERT_PROTOCOL_VERSION")
        line = self.handshake_line(c, "unsupported protocol")
        self.assertRegex(line, r'msg="http: TLS handshake error from 127\.0\.0\.1:\d+: unsupported protocol '
                               r'\(SSL routines\)"$')

    def test_a_bad_record_is_logged_with_every_reason_openssl_gives(self):
        # OpenSSL's oldest reason is the cipher's ("cipher operation failed"); what the TLS
        # layer made of it follows.
        c = self.collector()
        handshake_with_a_bad_finished(c.port)
        line = self.handshake_line(c, "decryption failed or bad record mac")
        self.assertRegex(line, r'msg="http: TLS handshake error from 127\.0\.0\.1:\d+: [^;"]+ \([^;"]+\); '
                               r'decryption failed or bad record mac \(SSL routines\)"$')


if __name__ == "__main__":
    unittest.main()
