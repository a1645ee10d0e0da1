"""Telling systemd how the collector is doing (Type=notify, WatchdogSec=): the test is the
service manager, with NOTIFY_SOCKET naming a datagram socket of its own. READY=1 comes once
the port accepts, WATCHDOG=1 at half of WATCHDOG_USEC from the event loop, RELOADING=1 (with
the monotonic clock) and READY=1 around SIGHUP, STOPPING=1 when SIGTERM begins a stop, and
STATUS= tells when the last report was accepted and how many alert mails wait in the outbox.
"""
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import NO_EVENT as REPORT, Collector, scratch_dir


WATCHDOG_USEC = 2_000_000


class Manager(threading.Thread):
    """The service manager's end: every datagram with the time it came, and for READY=1
    whether the collector's port took a connection at that moment."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.port = None
        self.messages = []  # (monotonic time, text, port accepting for READY=1 else None)
        self.done = threading.Event()

    def accepting(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
            return True
        except OSError:
            return False

    def run(self):
        while not self.done.is_set():
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            text = data.decode()
            ready = self.accepting() if "READY=1" in text.split("\n") else None
            self.messages.append((time.monotonic(), text, ready))

    def states(self):
        """The messages other than the watchdog's, in order."""
        return [m[1] for m in self.messages if m[1] != "WATCHDOG=1"]

    def wait(self, predicate, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline and not predicate():
            time.sleep(0.02)
        return predicate()

    def stop(self):
        self.done.set()
        self.join()
        self.sock.close()


class NotifyTest(unittest.TestCase):
    def test_ready_watchdog_reload_status_and_stop(self):
        folder = scratch_dir()
        manager = Manager(os.path.join(folder, "notify"))
        env = dict(os.environ, NOTIFY_SOCKET=os.path.join(folder, "notify"), WATCHDOG_USEC=str(WATCHDOG_USEC), TZ="UTC")
        c = Collector(env=env)
        self.addCleanup(c.cleanup)
        manager.port = c.port
        manager.start()
        self.addCleanup(manager.stop)
        c.start(wait=False)

        # READY=1 once, and only when the port already takes connections.
        self.assertTrue(manager.wait(lambda: manager.states()), c.log_text())
        first = manager.messages[0]
        self.assertEqual(first[1], "READY=1\nSTATUS=No report accepted yet; no alert mail waiting")
        self.assertTrue(first[2], "READY=1 came before the port accepted connections")

        # The watchdog keeps coming, at half of WATCHDOG_USEC: never a gap the manager would
        # take for a hang, and about one a second.
        time.sleep(4)
        pings = [m[0] for m in manager.messages if m[1] == "WATCHDOG=1"]
        self.assertGreaterEqual(len(pings), 2)
        self.assertLessEqual(len(pings), 6)
        gaps = [b - a for a, b in zip([first[0]] + pings, pings)]
        self.assertLess(max(gaps), WATCHDOG_USEC / 1e6, gaps)

        # An accepted report shows in the status line, with the count of the outbox.
        self.assertEqual(c.request("POST", body=REPORT)[0], 200)
        self.assertTrue(manager.wait(lambda: any(s.startswith("STATUS=Last report accepted ") for s in manager.states())))
        status = [s for s in manager.states() if s.startswith("STATUS=Last")][0]
        self.assertRegex(status, r"^STATUS=Last report accepted \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC; (no alert mail|\d+ alert mails?) waiting$")

        # SIGHUP: RELOADING=1 with the monotonic clock, then READY=1.
        before = len(manager.states())
        sent = time.monotonic()
        c.proc.send_signal(signal.SIGHUP)
        self.assertTrue(manager.wait(lambda: len(manager.states()) >= before + 2))
        reloading, ready = manager.states()[before:before + 2]
        m = re.fullmatch(r"RELOADING=1\nMONOTONIC_USEC=(\d+)", reloading)
        self.assertIsNotNone(m, reloading)
        # CLOCK_MONOTONIC is the same clock for both processes.
        self.assertGreaterEqual(int(m.group(1)), int(sent * 1e6) - 1000)
        self.assertLess(int(m.group(1)), int(time.monotonic() * 1e6))
        self.assertEqual(ready, "READY=1")

        # SIGTERM: STOPPING=1, and the collector ends with status 0.
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.proc.wait(timeout=30), 0)
        self.assertTrue(manager.wait(lambda: manager.states()[-1:] == ["STOPPING=1"], timeout=5), manager.states())


if __name__ == "__main__":
    unittest.main()
