"""Mail threads as a mail client shows them: the real collector's mails go into a Maildir that
Debian's notmuch indexes, and notmuch's threads are the incidents.

The sequence: nginx goes down, two reminders come, it recovers (the recovery says how long it was
down); a second, short outage of nginx; then nginx flaps and, a minute later, is stable again.
notmuch sees three threads: the first outage's four mails, the second's two, and the flap's two.
Every mail carries the filter headers, with one incident id per thread. The reminders and the
stable-again mail need a minute each to come (the shortest window the settings allow); the
agent's status reports go on meanwhile, as the agent sends them, so it is never silent.
"""
import email
import email.policy
import os
import shutil
import subprocess
import time
import unittest

from harness import NO_EVENT, Collector, MailCatcher, process_event, scratch_dir, with_status

SERVICES = [(7, "nginx", "Web server")]
DOWN, STARTED = "Web server on web1 is down", "Web server on web1 has been started"
FLAPPING, STABLE = "Web server on web1 is flapping", "Web server on web1 is stable again"
REMINDER = f"Reminder: {DOWN}"


class ThreadTest(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir()
        self.relay = MailCatcher(self.dir)
        self.addCleanup(self.relay.stop)
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        env["TZ"] = "UTC"
        params = {"mail_servers": f"127.0.0.1:{self.relay.port}", "hostname": "web1",
                  "alert_reminder_minutes": "1", "alert_flap_changes": "4", "alert_flap_minutes": "1"}
        self.c = Collector(params=params, services=SERVICES, env=env)
        self.addCleanup(self.c.cleanup)
        self.c.start()

    def post(self, report):
        status, _, answer = self.c.request("POST", body=report)
        self.assertEqual((status, answer), (200, b""), self.c.log_text()[-3000:])

    def wait_mails(self, n, down, timeout=150):
        """Waits for n mails, posting the agent's status report (nginx down or not) every 10 s."""
        deadline = time.time() + timeout
        status = with_status(NO_EVENT, "nginx", 512 if down else 0)
        while time.time() < deadline:
            mails = self.relay.messages(n, timeout=10)
            if len(mails) >= n:
                return mails
            self.post(status)
        self.fail(f"{n} mails did not come: {[str(m['Subject']) for m in self.relay.messages()]}\n"
                  f"{self.c.log_text()[-3000:]}")

    def test_notmuch_shows_one_thread_per_incident(self):
        t = int(time.time())
        self.post(process_event(t, running=False))
        self.wait_mails(3, down=True)  # the down and two reminders
        t = int(time.time())
        self.post(process_event(t, running=True))
        # The second outage, and a flap: two more changes within its minute make four.
        for i, running in enumerate((False, True, False, True)):
            self.post(process_event(t + 1 + i, running=running))
        mails = self.wait_mails(8, down=False)
        subjects = [str(m["Subject"]) for m in mails]
        self.assertEqual(subjects, [DOWN, REMINDER, REMINDER, STARTED, DOWN, STARTED, FLAPPING, STABLE])
        self.assertRegex(mails[3].raw.decode(), r"\r\nIt was down for 2 minutes( \d+ seconds?)?, since ")

        # Into a Maildir, as a local delivery would file them, and indexed by notmuch.
        maildir = os.path.join(self.dir, "Maildir")
        shutil.rmtree(maildir, ignore_errors=True)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        for i, m in enumerate(mails):
            with open(os.path.join(maildir, "new", f"{1700000000 + i}.{i}.web1"), "wb") as f:
                f.write(m.raw)
        config = os.path.join(self.dir, "notmuch-config")
        with open(config, "w") as f:
            f.write(f"[database]\npath={maildir}\n[user]\nname=root\nprimary_email=root@web1\n"
                    "[new]\ntags=unread;inbox;\n")
        env = {**os.environ, "NOTMUCH_CONFIG": config, "HOME": self.dir}
        notmuch = lambda *args: subprocess.run(["notmuch", *args], env=env, check=True, capture_output=True,
                                               text=True).stdout
        notmuch("new", "--quiet")
        threads = notmuch("search", "--output=threads", "*").split()
        self.assertEqual(len(threads), 3, notmuch("search", "*"))
        by_thread = {}
        for thread in threads:
            files = notmuch("search", "--output=files", "--sort=oldest-first", thread).split()
            parsed = []
            for path in files:
                with open(path, "rb") as f:
                    parsed.append(email.message_from_bytes(f.read(), policy=email.policy.default))
            by_thread[tuple(sorted(str(m["Subject"]) for m in parsed))] = parsed
        self.assertEqual(set(by_thread), {tuple(sorted([DOWN, REMINDER, REMINDER, STARTED])),
                                          tuple(sorted([DOWN, STARTED])), tuple(sorted([FLAPPING, STABLE]))})
        states = {"down", "reminder", "up", "flapping", "stable"}
        for thread, messages in by_thread.items():
            with self.subTest(thread=thread):
                incidents = {str(m["X-Trelvik-Incident"]) for m in messages}
                self.assertEqual(len(incidents), 1, incidents)
                for m in messages:
                    self.assertEqual(str(m["Auto-Submitted"]), "auto-generated")
                    self.assertEqual(str(m["X-Trelvik-Host"]), "web1")
                    self.assertEqual(str(m["X-Trelvik-Service"]), "nginx")
                    self.assertIn(str(m["X-Trelvik-State"]), states)
        self.assertEqual(len({str(m["X-Trelvik-Incident"]) for m in mails}), 3)


if __name__ == "__main__":
    unittest.main()
