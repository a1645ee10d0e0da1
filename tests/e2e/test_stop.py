"""Stopping the collector with SIGTERM or SIGINT: no new connections, a mail attempt in
progress is cut off and its alert stays queued for the next start, then exit status 0.
"""
import http.client
import os
import signal
import socket
import unittest

from harness import Collector, SmtpPeer, basic, insecure_context, process_down, scratch_dir, wait_for

T = 1800000000
PROCESS_DOWN = process_down(T)
SIGNALS = [signal.SIGTERM, signal.SIGINT]


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:  # taken into the backlog just as the listener closed
        return False


class StopTest(unittest.TestCase):
    def collector(self, state=None, **params):
        path = os.path.join(scratch_dir(), "dpkg-lock")
        open(path, "w").close()  # the host's package manager must not hide the event
        c = Collector(params=dict(params, hostname="web1"), services=[(7, "nginx", "Web server")],
                      binds={"/var/lib/dpkg/lock": path}, state=state)
        self.addCleanup(c.cleanup)
        return c.start()

    def test_mail_attempt_in_progress_is_cut_off_and_stays_queued(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                smtp = SmtpPeer(scratch_dir(), "gate")
                self.addCleanup(smtp.stop)
                state = os.path.join(scratch_dir(), "state")
                c = self.collector(mail_servers=f"127.0.0.1:{smtp.port}", state=state)
                # The answer comes once the rows and the outbox are written, not after the mail.
                status, _, body = c.request("POST", body=PROCESS_DOWN)
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(c.db_rows("SELECT time, service_id, name FROM module_vardell_service_event"),
                                 [(T, 7, "NONWORK")])
                self.assertEqual(c.db_rows("SELECT count(*) FROM module_vardell_sys_stat"), [(4,)])
                self.assertTrue(wait_for(smtp.held))  # the mail is being delivered

                # Whatever the relay does, the stop takes no longer than the attempt's cut-off.
                c.proc.send_signal(sig)
                self.assertEqual(c.proc.wait(timeout=10), 0)
                self.assertTrue(refused(c.port))
                self.assertEqual(c.outbox_rows("SELECT subject FROM alert"), [("Web server on web1 is down",)])
                self.assertNotIn("level=ERROR", c.log_text())
                self.assertNotIn("deferred", c.log_text())

                # The next start delivers it.
                smtp.release()
                again = self.collector(mail_servers=f"127.0.0.1:{smtp.port}", state=state)
                self.assertTrue(wait_for(lambda: again.outbox_rows("SELECT count(*) FROM alert") == [(0,)]))
                subjects = {str(m["Subject"]) for m in smtp.messages(1)}
                self.assertEqual(subjects, {"Web server on web1 is down"})

    def test_idle_keep_alive_connection_does_not_hold_up_the_stop(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                c = self.collector()
                kept = [c.connection() for _ in range(4)]
                for conn in kept:
                    status, headers, body = c.request("GET", "/", conn=conn)
                    self.assertEqual((status, body), (200, b"ok"))
                    self.assertNotEqual(headers.get("Connection"), "close")

                c.proc.send_signal(sig)
                # Well inside the 120 s idle limit and the 90 s drain: the idle connections
                # were closed, not waited for.
                self.assertEqual(c.proc.wait(timeout=10), 0)
                for conn in kept:
                    with self.assertRaises((http.client.HTTPException, OSError)):
                        c.request("GET", "/", conn=conn)
                    conn.close()
                self.assertTrue(refused(c.port))

    def test_connection_that_never_starts_tls_does_not_hold_up_the_stop(self):
        # A prober or a stalled client that connects and says nothing has no report in
        # progress; the stop must not wait out the 60 s allowed for the handshake.
        c = self.collector()
        silent = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        self.addCleanup(silent.close)
        status, _, _ = c.request("GET", "/")  # the silent one has surely been taken in by now
        self.assertEqual(status, 200)
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(timeout=10), 0)
        self.assertEqual(silent.recv(1), b"")

    def test_idle_kept_connection_is_closed_with_close_notify(self):
        # The stop closes an idle connection in order: a client reading to the end sees the end
        # of the TLS stream (SSLEOFError would mean a truncation).
        c = self.collector()
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as raw, \
                insecure_context().wrap_socket(raw, suppress_ragged_eofs=False) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("monit", "secret").encode() +
                      b"\r\n\r\n")
            answer = b""
            while not answer.endswith(b"\r\n\r\nok") and (chunk := s.recv(4096)):
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
            c.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.recv(4096), b"")
            s.unwrap()
        self.assertEqual(c.proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
