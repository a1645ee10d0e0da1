"""Whoever was told "down" is told when it is over, whatever held the mail, and an event the agent
reported is stored and mailed once whatever crashed between: the real collector, trelvikctl beside
it, scripted reports in and a real SMTP peer out.

- A recovery during a mute is mailed at the mute's end (by unmute or by its time).
- A mute set again keeps what the first held; overlapping mutes send a held mail when the last
  one ends.
- A service taken out of monitoring closes its incident with one mail, and no reminder follows.
- trelvikctl resolve closes an incident with one mail; ack stops its reminders, not its recovery.
- The collector killed while the panel holds its database during an event: the agent's resend
  is stored and mailed once, not dropped as a replay of itself.
"""
import os
import re
import signal
import sqlite3
import threading
import time
import unittest

from harness import Collector, MailCatcher, NO_EVENT, process_event, scratch_dir

T = 1765700200
SERVICES = [(7, "nginx", "Web server")]
DOWN = "Web server on web1 is down"
STARTED = "Web server on web1 has been started"
GONE = "Web server on web1 is no longer monitored"
EVENT_ROWS = "SELECT time, service_id, name FROM module_vardell_service_event ORDER BY id"


def down(t):
    return process_event(t, running=False)


def up(t):
    return process_event(t, running=True)


def unmonitored(t):
    """A report with nginx left alone by the agent (monitor 0), its status as an unwatched one's."""
    report = re.sub(rb'(<service name="nginx">.*?<collected_sec>)\d+', rb"\g<1>%d" % t, NO_EVENT, count=1, flags=re.S)
    return re.sub(rb'(<service name="nginx">.*?<monitor>)\d+', rb"\g<1>0", report, count=1, flags=re.S)


def subjects(mails):
    return [str(m["Subject"]) for m in mails]


class HoldsTest(unittest.TestCase):
    def setUp(self):
        self.relay = MailCatcher(scratch_dir())
        self.addCleanup(self.relay.stop)

    def collector(self, settings=None, state=None):
        params = {"mail_servers": f"127.0.0.1:{self.relay.port}", "hostname": "web1", **(settings or {})}
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        env["TZ"] = "UTC"
        c = Collector(params=params, services=SERVICES, env=env, state=state)
        self.addCleanup(c.cleanup)
        return c.start()

    def post(self, c, *bodies):
        for body in bodies:
            status, _, answer = c.request("POST", body=body)
            self.assertEqual((status, answer), (200, b""), c.log_text()[-3000:])

    def ctl(self, c, *args):
        run = c.ctl(*args)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout

    def mails(self, want, settle=1.0):
        """The mails once `want` have come, and after `settle` seconds more: none may follow."""
        self.relay.messages(want)
        time.sleep(settle)
        return subjects(self.relay.messages(0, timeout=0))

    def test_a_hold_ends_with_what_changed_since_the_recipient_was_told(self):
        cases = [
            ("a recovery during a mute, at its unmute",
             lambda c: (self.post(c, down(T)), self.relay.messages(1), self.ctl(c, "mute", "nginx", "1h"),
                        self.post(c, up(T + 60)), self.ctl(c, "unmute", "nginx")),
             [DOWN, STARTED]),
            ("a down held by a mute set again",
             lambda c: (self.ctl(c, "mute", "nginx", "1h"), self.post(c, down(T)), self.ctl(c, "mute", "nginx", "2h"),
                        self.ctl(c, "unmute", "nginx")),
             [DOWN]),
            ("a down held by two mutes, mailed when the last ends",
             lambda c: (self.ctl(c, "mute", "nginx", "1h"), self.post(c, down(T)), self.ctl(c, "mute", "host", "1h"),
                        self.ctl(c, "unmute", "nginx"), time.sleep(1),
                        self.assertEqual(self.relay.messages(0, timeout=0), [], "host still holds it"),
                        self.ctl(c, "unmute", "host")),
             [DOWN]),
            ("down and up within a mute: nothing",
             lambda c: (self.ctl(c, "mute", "nginx", "1h"), self.post(c, down(T), up(T + 60)),
                        self.ctl(c, "unmute", "nginx")),
             []),
        ]
        for name, steps, want in cases:
            with self.subTest(name):
                self.relay.stop()
                self.relay = MailCatcher(scratch_dir())
                c = self.collector()
                steps(c)
                self.assertEqual(self.mails(len(want)), want)
                c.cleanup()

    def test_a_recovery_during_a_mute_is_mailed_when_its_time_is_up(self):
        c = self.collector()
        self.post(c, down(T))
        self.relay.messages(1)
        self.ctl(c, "mute", "nginx", "2s")
        self.post(c, up(T + 60))
        # The mute's end is seen by the collector's tick, every 5 s.
        self.assertEqual(subjects(self.relay.messages(2, timeout=15)), [DOWN, STARTED])
        self.assertIn('msg="Held alert released" subject="Web server on web1 has been started"', c.log_text())

    def test_a_service_taken_out_of_monitoring_closes_with_one_mail(self):
        c = self.collector({"alert_reminder_minutes": "1"})
        self.post(c, down(T))
        self.relay.messages(1)
        self.post(c, unmonitored(T + 30), unmonitored(T + 60))
        self.assertEqual(subjects(self.relay.messages(0, timeout=0)), [DOWN], "two reports are not enough")
        self.post(c, unmonitored(T + 90))
        mails = self.relay.messages(2)
        self.assertEqual(subjects(mails), [DOWN, GONE])
        self.assertIn("Web server on host web1 is no longer monitored since", mails[1].get_content())
        self.assertIn("Open incidents: none\n", self.ctl(c, "status"))
        self.assertIn('msg="Incident closed: no longer monitored" name=nginx', c.log_text())

    def test_resolve_closes_by_hand_and_ack_stops_the_reminders_only(self):
        c = self.collector({"alert_reminder_minutes": "1"})
        self.post(c, down(T))
        self.relay.messages(1)
        out = self.ctl(c, "ack", "nginx")
        self.assertEqual(out, "Acknowledged 1 incident of nginx: no reminders until it closes.\n")
        self.assertRegex(self.ctl(c, "status"), r"\n  nginx +down +[^\n]+ +until it closes +Web server on web1 is down\n")
        out = self.ctl(c, "resolve", "nginx", "--reason", "moved to another host")
        self.assertEqual(out, "Resolved 1 incident of nginx: each was mailed as resolved by hand.\n")
        mails = self.relay.messages(2)
        self.assertEqual(subjects(mails), [DOWN, "Resolved by hand: " + DOWN])
        self.assertIn("Reason: moved to another host", mails[1].get_content())
        run = c.ctl("resolve", "nginx")
        self.assertEqual((run.returncode, run.stderr), (1, "trelvikctl: nothing of nginx is open\n"))
        # A reminder was due a minute after the down: the ack held it, the resolve ended it.
        self.assertNotIn("Reminder:", " ".join(subjects(self.relay.messages(0, timeout=0))))

    def test_killed_while_the_panel_holds_its_database_the_resend_is_stored_and_mailed_once(self):
        state = os.path.join(scratch_dir(), "state")
        c = self.collector(state=state)
        # The panel's long write: the module database locked for the collector's insert.
        panel = sqlite3.connect(c.db_file, timeout=0, isolation_level=None)
        panel.execute("BEGIN EXCLUSIVE")
        def post_unanswered():
            try:
                c.request("POST", body=down(T))
            except OSError:
                pass  # the collector is killed before it answers

        posting = threading.Thread(target=post_unanswered, daemon=True)
        posting.start()
        # Its worker waits on the lock (up to 5 s): the event's key is marked by then, its row not
        # stored, no mail queued.
        time.sleep(1.5)
        c.stop(signal.SIGKILL)
        panel.execute("ROLLBACK")
        panel.close()
        posting.join(10)

        # The agent heard no 200: it posts the same event again to the next collector.
        again = Collector(params=c.params, port=c.port, db_dir=c.db_dir, db=False, state=state, env=c.env)
        self.addCleanup(again.cleanup)
        again.start()
        self.post(again, down(T))
        self.assertEqual(again.db_rows(EVENT_ROWS), [(T, 7, "NONWORK")])
        self.assertEqual(self.mails(1), [DOWN])
        self.assertNotIn("Dropped a replayed event", again.log_text())
        # And once more: now it is a replay.
        self.post(again, down(T))
        self.assertEqual(again.db_rows(EVENT_ROWS), [(T, 7, "NONWORK")])
        self.assertIn("Dropped a replayed event", again.log_text())


if __name__ == "__main__":
    unittest.main()
