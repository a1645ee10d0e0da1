"""A local user without credentials tries to crash the collector or keep the agent out.

The attacker runs as nobody (as a hosting customer's script would), the agent's report comes
from root, over real TLS to the real binary. The agent's own limit is its timeout (Monit
waits 5 s by default): its report must be answered within it, with its rows stored, however
many connections the attacker holds. The measured answer time is printed.
"""
import os
import subprocess
import sys
import time
import unittest

from harness import NO_EVENT as REPORT
from harness import Collector

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT_TIMEOUT = 5
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class AttackTest(unittest.TestCase):
    def collector(self, **kw):
        c = Collector(services=[(7, "nginx", "Web server")], **kw)
        self.addCleanup(c.cleanup)
        return c.start()

    def attack(self, c, mode, n, user=NOBODY):
        # The attacker's own file limit is raised (as root, before it becomes nobody). Its source
        # comes on standard input: nobody may not be able to read a clone in a private folder.
        args = ["prlimit", "--nofile=20000:20000"] + user + ["/usr/bin/python3", "-", str(c.port), mode, str(n)]
        with open(os.path.join(HERE, "attacker.py"), "rb") as f:
            p = subprocess.Popen(args, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
        self.assertEqual(p.stdout.readline().strip(), b"READY")
        return p

    def agent_reports(self, c, times=3):
        """Posts the agent's reports as root; each is answered 200 and stored."""
        for _ in range(times):
            before = c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0]
            started = time.monotonic()
            conn = c.connection(timeout=AGENT_TIMEOUT)
            try:
                status, _, body = c.request("POST", body=REPORT, conn=conn)
            finally:
                conn.close()
            took = time.monotonic() - started
            print(f"\n  agent answered in {took * 1000:.0f} ms", file=sys.stderr, end="")
            self.assertEqual((status, body), (200, b""))
            self.assertEqual(c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0], before + 4)
            time.sleep(0.5)
        self.assertIsNone(c.proc.poll(), "the collector ended")

    def test_silent_connections_under_a_file_limit_of_1024(self):
        # nobody's connections beyond its share are refused; root's own beyond the cap
        # make room from the oldest waiting ones. Either way nothing runs out.
        for user in (NOBODY, []):
            with self.subTest(user="nobody" if user else "root"):
                c = self.collector(nofile=1024)
                self.attack(c, "silent", 1000, user)
                time.sleep(1)
                self.agent_reports(c)

    def test_reconnecting_silent_connections(self):
        c = self.collector()
        self.attack(c, "silent", 5000)
        time.sleep(1)
        self.agent_reports(c, times=5)

    def test_connections_stalled_mid_header(self):
        c = self.collector()
        self.attack(c, "stall", 2000)
        time.sleep(1)
        self.agent_reports(c, times=5)

    def test_plain_text_flood_leaves_a_bounded_log(self):
        c = self.collector()
        size = os.path.getsize(c.log)
        attackers = [self.attack(c, "plain", 10) for _ in range(4)]
        self.agent_reports(c, times=2)
        for p in attackers:
            p.wait(timeout=30)
        time.sleep(1.5)  # the last summary line
        grown = os.path.getsize(c.log) - size
        print(f"\n  log grew by {grown} bytes in 10 s", file=sys.stderr)
        self.assertLess(grown, 2_000_000)
        self.assertRegex(c.log_text(), r'msg="http: \d+ more TLS handshake errors from 127\.0\.0\.1 left out"')
        self.agent_reports(c, times=1)


if __name__ == "__main__":
    unittest.main()
