"""The host's signals: SIGUSR1 and SIGHUP reopen the log (logrotate renamed it), SIGHUP reloads
the certificate for new connections, SIGUSR2 is ignored; none of them ends the collector or
loses an answer, a row or a log line.
"""
import hashlib
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import NO_EVENT as REPORT
from harness import Collector, insecure_context, make_cert, read, scratch_dir, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))




class Stream(threading.Thread):
    """Clients posting all the time until stopped; every answer is kept."""

    def __init__(self, c, body, clients=1):
        super().__init__()
        self.c, self.body, self.clients = c, body, clients
        self.answers, self.errors = [], []
        self.stopping = threading.Event()

    def run(self):
        def client():
            while not self.stopping.is_set():
                try:
                    status, _, _ = self.c.request("POST", body=self.body)
                    self.answers.append(status)
                except Exception as e:  # noqa: BLE001 - any failure is a lost answer
                    self.errors.append(repr(e))
        workers = [threading.Thread(target=client) for _ in range(self.clients)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def stop(self):
        self.stopping.set()
        self.join()


class SignalTest(unittest.TestCase):
    def collector(self):
        c = Collector(services=[(7, "nginx", "Web server")])
        self.addCleanup(c.cleanup)
        return c.start()

    def served_certificate(self, c):
        with socket.create_connection(("127.0.0.1", c.port)) as raw, insecure_context().wrap_socket(raw) as s:
            return hashlib.sha256(s.getpeercert(binary_form=True)).hexdigest()

    def test_rotated_log_is_reopened_without_losing_a_line(self):
        for sig in (signal.SIGUSR1, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                c = self.collector()
                # An empty body is refused with a WARN and an ERROR line: two lines per request.
                stream = Stream(c, b"")
                stream.start()
                wait_for(lambda: len(stream.answers) >= 20)
                rotated = c.log + ".1"
                os.rename(c.log, rotated)
                time.sleep(0.2)  # lines keep going to the renamed file until the signal
                c.proc.send_signal(sig)
                self.assertTrue(wait_for(lambda: os.path.exists(c.log)))
                wait_for(lambda: "Failed to parse" in read(c.log))
                stream.stop()
                self.assertEqual(stream.errors, [])
                self.assertEqual(os.stat(c.log).st_mode & 0o777, 0o600)
                old, new = read(rotated), read(c.log)
                refused = lambda text: len(re.findall(r'level=ERROR msg="Failed to parse M/Monit request"', text))
                self.assertEqual(refused(old) + refused(new), len(stream.answers))
                self.assertGreater(refused(new), 0)
                if sig == signal.SIGHUP:
                    self.assertIn(f'msg="Reloaded on signal" signal={int(sig)}', new)
                self.assertIsNone(c.proc.poll())

    def test_sighup_reloads_the_certificate_or_keeps_the_old_one(self):
        c = self.collector()
        first = self.served_certificate(c)
        renewed = make_cert(scratch_dir(), "localhost")
        os.rename(renewed, c.cert)
        c.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: 'msg="Reloaded on signal"' in c.log_text()))
        second = self.served_certificate(c)
        self.assertNotEqual(second, first)

        with open(c.cert + ".new", "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
        os.rename(c.cert + ".new", c.cert)
        c.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: 'msg="Failed to reload the certificate" error=' in c.log_text()))
        self.assertEqual(self.served_certificate(c), second)
        # A failed reload is not reported as a reload.
        self.assertEqual(c.log_text().count('msg="Reloaded on signal"'), 1, c.log_text())
        self.assertEqual(c.request("GET", "/")[0], 200)

    def test_signals_under_load_lose_nothing(self):
        c = self.collector()
        stream = Stream(c, REPORT, clients=8)
        stream.start()
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2) * 3:
            time.sleep(0.3)
            c.proc.send_signal(sig)
        time.sleep(0.3)
        stream.stop()
        self.assertEqual(stream.errors, [])
        self.assertEqual(set(stream.answers), {200})
        rows = c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0]
        self.assertEqual(rows, 4 * len(stream.answers))
        self.assertIsNone(c.proc.poll())
        self.assertEqual(c.log_text().count('msg="Reloaded on signal"'), 3, c.log_text()[-3000:])


if __name__ == "__main__":
    unittest.main()
