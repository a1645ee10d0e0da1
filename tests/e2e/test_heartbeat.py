"""The dead man's switch: a small HTTP receiver in this process, as Healthchecks.io takes pings,
sees one each interval while all is well, "/fail" with the reason once the agent stops reporting
or an alert has waited in the outbox for 10 minutes, and nothing once the collector is killed.
"""
import os
import signal
import sqlite3
import time
import unittest

from harness import NO_EVENT, Collector, MailCatcher, Receiver, collector_env, process_event, scratch_dir

SERVICES = [(7, "nginx", "Web server")]


class HeartbeatTest(unittest.TestCase):
    def setUp(self):
        self.receiver = Receiver()
        self.addCleanup(self.receiver.stop)
        self.url = f"http://127.0.0.1:{self.receiver.port}/ping/abc"

    def collector(self, params, **kw):
        env = collector_env(TZ="UTC")
        base = {"hostname": "web1", "heartbeat_url": self.url, "heartbeat_seconds": "5"}
        c = Collector(params={**base, **params}, services=SERVICES, env=env, **kw)
        self.addCleanup(c.cleanup)
        return c.start()

    def post(self, c, report):
        status, _, answer = c.request("POST", body=report)
        self.assertEqual((status, answer), (200, b""), c.log_text()[-3000:])

    def test_pings_while_well_a_failure_when_the_agent_is_silent_and_none_once_killed(self):
        relay = MailCatcher(scratch_dir())
        self.addCleanup(relay.stop)
        c = self.collector({"mail_servers": f"127.0.0.1:{relay.port}", "agent_silence_seconds": "8"})
        self.post(c, NO_EVENT)
        pings = lambda: [r for r in self.receiver.requests if r[1:3] == ("GET", "/ping/abc")]
        self.assertTrue(self.receiver.wait(lambda r: len(pings()) >= 2, 15), self.receiver.requests)
        first, second = pings()[:2]
        self.assertAlmostEqual(second[0] - first[0], 5, delta=1.5)
        # The agent stops: past its 8 s, the ping says why.
        failed = self.receiver.wait(lambda r: r[1:3] == ("POST", "/ping/abc/fail"), 20)
        self.assertTrue(failed, self.receiver.requests)
        self.assertRegex(failed[0][3], r"^no report for \d+ s$")
        self.assertIn('msg="Heartbeat tells a failure" reason="no report for ', c.log_text())
        # A report: well again.
        self.post(c, NO_EVENT)
        mark = time.monotonic()
        self.assertTrue(self.receiver.wait(lambda r: r[0] > mark and r[1:3] == ("GET", "/ping/abc"), 10))
        # Killed: no ping comes any more.
        c.stop(signal.SIGKILL)
        mark = time.monotonic()
        time.sleep(7)
        self.assertEqual([r for r in self.receiver.requests if r[0] > mark], [])
        self.assertNotIn("/ping/abc", c.log_text(), "the URL is never logged")

    def test_a_failure_while_an_alert_has_waited_ten_minutes(self):
        # A down queued while no relay answers, then made 11 minutes old, as a relay down that long.
        state = os.path.join(scratch_dir(), "state")
        dead = {"mail_servers": "127.0.0.1:1", "heartbeat_url": ""}
        c = self.collector(dead, state=state)
        self.post(c, process_event(int(time.time()), running=False))
        c.wait_log('msg="Alert mail deferred"')
        c.stop(signal.SIGTERM)
        conn = sqlite3.connect(os.path.join(state, "outbox.sqlite3"))
        conn.execute("UPDATE alert SET queued_ms = queued_ms - 660000")
        conn.commit()
        conn.close()
        self.receiver.requests.clear()
        c = self.collector({"mail_servers": "127.0.0.1:1"}, state=state)
        self.post(c, NO_EVENT)
        failed = self.receiver.wait(lambda r: r[1:3] == ("POST", "/ping/abc/fail"), 15)
        self.assertTrue(failed, self.receiver.requests)
        self.assertRegex(failed[0][3], r"^outbox: oldest alert waiting 6[6-9]\d s$")


if __name__ == "__main__":
    unittest.main()
