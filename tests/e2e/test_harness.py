"""The harness itself: tests run at the same time never get the same port from free_port()."""
import os
import subprocess
import sys
import unittest

from harness import free_port

HERE = os.path.dirname(os.path.abspath(__file__))


class FreePortTest(unittest.TestCase):
    def test_tests_run_at_once_get_different_ports(self):
        # Another test process takes 50 ports and holds them (it lives until its input ends).
        code = ("import sys, harness\n"
                "print(*[harness.free_port() for _ in range(50)], flush=True)\n"
                "sys.stdin.read()\n")
        other = subprocess.Popen([sys.executable, "-c", code], cwd=HERE, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (other.stdin.close(), other.wait(), other.stdout.close()))
        theirs = set(map(int, other.stdout.readline().split()))
        mine = {free_port() for _ in range(50)}
        self.assertEqual((len(theirs), len(mine)), (50, 50))
        self.assertEqual(mine & theirs, set())


if __name__ == "__main__":
    unittest.main()
