"""demo/run with the built collector: it tells its story, and it keeps to its own state folder
whatever the host has at /var/lib/trelvik.

The demo runs inside a private mount namespace of the test's own, whose /var/lib is an overlay
with the test's scratch folder on top: there the test puts "the host's" state folder (a
collector's outbox with alerts still queued), or none. The demo's collector must neither read
nor change it: its outbox goes to the demo's folder.
"""
import hashlib
import http.client
import os
import re
import shlex
import signal
import subprocess
import unittest

from harness import BIN, HERE, basic, insecure_context, read, read_rows, scratch_dir

DEMO = os.path.join(HERE, "..", "..", "demo", "run")


def snapshot(folder):
    """Every entry below folder with its mode, size, time and checksum."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            digest = ""
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            entries[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return entries


class DemoTest(unittest.TestCase):
    def run_demo(self, host_state):
        d = scratch_dir()
        upper, work, out = (os.path.join(d, n) for n in ("var-lib-upper", "var-lib-work", "demo-out"))
        os.makedirs(upper)
        os.makedirs(work)
        folder = os.path.join(upper, "trelvik")
        if host_state:
            os.makedirs(folder, mode=0o700)
            with open(os.path.join(folder, "outbox.sqlite3"), "wb") as f:
                f.write(b"the host's collector's outbox, with alerts still queued\n")
        before = snapshot(folder) if host_state else None
        script = "\n".join([
            "set -e",
            "mount --make-rprivate /",
            f"mount -t overlay overlay -o lowerdir=/var/lib,upperdir={upper},workdir={work} /var/lib",
            f"DEMO_OUT={shlex.quote(out)} TRELVIK_BIN={shlex.quote(BIN)} DEMO_SECONDS=12 {shlex.quote(DEMO)}",
        ])
        proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
                                start_new_session=True)
        try:
            # A request with wrong credentials once the collector answers: its WARN line must show.
            lines = []
            for line in proc.stdout:
                lines.append(line)
                m = re.match(r"Collector: +https://127\.0\.0\.1:(\d+)/", line)
                if m:
                    conn = http.client.HTTPSConnection("127.0.0.1", int(m.group(1)), context=insecure_context(),
                                                       timeout=10)
                    conn.request("GET", "/", headers={"Authorization": basic("monit", "wrong")})
                    self.assertEqual(conn.getresponse().status, 401)
                    conn.close()
                    break
            lines += proc.stdout.readlines()
            self.assertEqual(proc.wait(timeout=180), 0, "".join(lines))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)  # the demo's own clean-up stops what it started
                proc.wait()
            proc.stdout.close()
        text = "".join(lines)
        if host_state:
            self.assertEqual(snapshot(folder), before, "the host's state folder changed")
        else:
            self.assertFalse(os.path.exists(folder), "the demo left a state folder in the host's /var/lib")
        return out, text

    def test_keeps_to_its_own_state_folder_and_tells_its_story(self):
        for name, host_state in (("the host has a state folder", True), ("the host has none", False)):
            with self.subTest(name):
                out, text = self.run_demo(host_state)
                # The demo's collector made its own outbox, in the demo's folder.
                self.assertTrue(os.path.isfile(os.path.join(out, "state", "outbox.sqlite3")))
                log = read(os.path.join(out, "trelvik.log"))
                self.assertNotIn("outbox", log.replace("alerts_waiting", ""), log)
                self.assertIn("alerts_waiting=0", log)
                # Reports came through: samples, condensed to a line per report, and events.
                self.assertTrue(read_rows(os.path.join(out, "db", "vardell.sqlite3"),
                                          "SELECT 1 FROM module_vardell_sys_stat"))
                self.assertRegex(text, r"\n\+ *\d+ s  samples \d+ rows: system CPU ")
                # What it will do, and when; the collector's own lines as they come.
                self.assertIn("+20 s  the demo stops demo-worker", text)
                self.assertIn("+40 s  the demo starts demo-worker again", text)
                self.assertRegex(text, r'\+ *\d+ s  LOG     level=INFO msg="Listening for reports" ')
                self.assertRegex(text, r'\+ *\d+ s  LOG     level=WARN msg="Refused a request with wrong credentials" '
                                       r'peer=127\.0\.0\.1:\d+ user=monit ')


if __name__ == "__main__":
    unittest.main()
