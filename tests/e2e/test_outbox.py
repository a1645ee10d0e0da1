"""Alert mail through the outbox, with the real binary, real TLS and real SMTP peers: the answer
never waits for a relay, and what a relay could not take is tried again, in order, once per
server entry, across a stop, a kill and a restart. Retries come after 1 s here.
"""
import os
import signal
import sqlite3
import sys
import time
import unittest

from harness import Collector, MailCatcher, SmtpPeer, free_port, process_event, scratch_dir, wait_for

T = 1800000000
DOWN = process_event(T, running=False)
STARTED = process_event(T + 60, running=True)
DOWN_SUBJECT = "Web server on web1 is down"
STARTED_SUBJECT = "Web server on web1 has been started"


class OutboxTest(unittest.TestCase):
    def collector(self, mail_servers, retry="1", start=True, **kw):
        params = {"mail_servers": mail_servers, "hostname": "web1", "mail_retry_seconds": retry}
        # The host's package manager at work would make the collector drop events.
        dpkg = os.path.join(scratch_dir(), "dpkg-lock")
        open(dpkg, "w").close()
        c = Collector(params=params, services=[(7, "nginx", "Web server")], binds={"/var/lib/dpkg/lock": dpkg}, **kw)
        self.addCleanup(c.cleanup)
        return c.start() if start else c

    def peer(self, mode):
        p = SmtpPeer(scratch_dir(), mode)
        self.addCleanup(p.stop)
        return p

    def catcher(self, port=None):
        m = MailCatcher(scratch_dir(), port=port)
        self.addCleanup(m.stop)
        return m

    def post(self, c, body):
        status, _, answer = c.request("POST", body=body)
        self.assertEqual((status, answer), (200, b""))

    def queued(self, c):
        return c.outbox_rows("SELECT count(*) FROM alert")[0][0]

    def test_greylisted_mail_is_delivered_on_the_retry(self):
        relay = self.peer("greylist")
        c = self.collector(f"127.0.0.1:{relay.port}")
        self.post(c, DOWN)
        self.assertEqual([str(m["Subject"]) for m in relay.messages(1)], [DOWN_SUBJECT])
        log = c.wait_log('msg="Delivered a deferred alert mail"')
        self.assertIn(f'level=WARN msg="Alert mail deferred" subject="{DOWN_SUBJECT}" server=127.0.0.1:{relay.port} '
                      f'attempt=1 retry_in=1s error="451 4.7.1 greylisted, try again"', log)
        self.assertIn('level=ERROR msg="Failed to send service event mail message" '
                      'error="451 4.7.1 greylisted, try again"', log)
        self.assertRegex(log, rf'level=INFO msg="Delivered a deferred alert mail" subject="{DOWN_SUBJECT}" '
                              rf'server=127\.0\.0\.1:{relay.port} attempts=2 delay=\d+s')
        self.assertTrue(wait_for(lambda: self.queued(c) == 0))

    def test_a_permanent_refusal_is_tried_once(self):
        relay = self.peer("refuse")
        c = self.collector(f"127.0.0.1:{relay.port}")
        self.post(c, DOWN)
        log = c.wait_log('msg="Gave up on an alert mail"')
        self.assertIn(f'level=ERROR msg="Gave up on an alert mail" subject="{DOWN_SUBJECT}" '
                      f'server=127.0.0.1:{relay.port} attempts=1 error="550 5.7.1 relaying denied"', log)
        time.sleep(2.5)  # two retry periods
        self.assertEqual(relay.connections(), 1)
        self.assertEqual(self.queued(c), 0)

    def test_a_relay_back_from_a_restart_gets_every_mail_in_event_order(self):
        port = free_port()  # nothing listens there yet
        c = self.collector(f"127.0.0.1:{port}")
        self.post(c, DOWN)
        self.post(c, STARTED)
        c.wait_log('msg="Alert mail deferred"')
        time.sleep(1.5)  # a retry or two into the refused port
        self.assertEqual(self.queued(c), 2)
        relay = self.catcher(port)
        mails = relay.messages(2)
        self.assertEqual([str(m["Subject"]) for m in mails], [DOWN_SUBJECT, STARTED_SUBJECT])
        self.assertTrue(wait_for(lambda: self.queued(c) == 0))

    def test_a_relay_that_never_greets_does_not_hold_up_the_answer(self):
        relay = self.peer("hang")
        c = self.collector(f"127.0.0.1:{relay.port}")
        took = []
        for body in (DOWN, STARTED, process_event(T + 120, running=False)):
            started = time.monotonic()
            self.post(c, body)
            took.append(time.monotonic() - started)
        print(f"\n  answers with a silent relay: {', '.join(f'{t * 1000:.0f} ms' for t in took)}", file=sys.stderr)
        self.assertLess(max(took), 5, "the agent's own time limit")
        self.assertEqual(self.queued(c), 3)

    def test_queued_mail_survives_a_stop_and_a_kill(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                port = free_port()
                state = os.path.join(scratch_dir(), "state")
                first = self.collector(f"127.0.0.1:{port}", state=state)
                self.post(first, DOWN)
                first.wait_log('msg="Alert mail deferred"')
                first.proc.send_signal(sig)
                self.assertEqual(first.proc.wait(timeout=30), 0 if sig == signal.SIGTERM else -signal.SIGKILL)
                self.assertEqual(first.outbox_rows("SELECT subject FROM alert"), [(DOWN_SUBJECT,)])

                relay = self.catcher(port)
                second = self.collector(f"127.0.0.1:{port}", state=state)
                self.assertEqual([str(m["Subject"]) for m in relay.messages(1)], [DOWN_SUBJECT])
                self.assertTrue(wait_for(lambda: self.queued(second) == 0))

    def test_each_of_two_entries_gets_one_copy_while_the_other_is_down(self):
        relay = self.catcher()
        down = free_port()
        c = self.collector(f"127.0.0.1:{down},127.0.0.1:{relay.port}")
        self.post(c, DOWN)
        self.assertEqual(len(relay.messages(1)), 1)
        time.sleep(2.5)  # the entry that is down is tried again meanwhile
        self.assertEqual(len(relay.messages()), 1)
        log = c.log_text()
        self.assertIn(f'server=127.0.0.1:{down} attempt=2 ', log)
        self.assertNotIn(f'server=127.0.0.1:{relay.port} attempt=', log)
        self.assertEqual(self.queued(c), 1)

    def test_a_refused_quit_after_the_data_sends_no_second_copy(self):
        relay = self.peer("quit_refused")
        c = self.collector(f"127.0.0.1:{relay.port}")
        self.post(c, DOWN)
        self.assertEqual(len(relay.messages(1)), 1)
        self.assertTrue(wait_for(lambda: self.queued(c) == 0))
        time.sleep(2.5)
        self.assertEqual((relay.connections(), len(relay.messages())), (1, 1))
        self.assertEqual(self.queued(c), 0)

    def test_zero_turns_retries_off(self):
        c = self.collector(f"127.0.0.1:{free_port()}", retry="0")
        self.post(c, DOWN)
        c.wait_log('msg="Failed to send service event mail message"')
        time.sleep(2)
        log = c.log_text()
        self.assertEqual(log.count('msg="Sending an event alert"'), 1)
        self.assertNotIn("deferred", log)
        self.assertEqual(self.queued(c), 0)

    def test_a_full_outbox_drops_the_oldest_mail(self):
        port = free_port()
        state = os.path.join(scratch_dir(), "state")
        c = self.collector(f"127.0.0.1:{port}", state=state)
        c.stop(signal.SIGTERM)
        # 10,000 alerts from an earlier run, none due before the test is over.
        db = sqlite3.connect(c.outbox)
        far = int(time.time() * 1000) + 3600_000
        db.executemany("INSERT INTO alert (id, kind, queued_ms, subject, body) VALUES (?, 1, ?, ?, 'old')",
                       [(i, far - 3600_000, f"old alert {i}") for i in range(1, 10001)])
        db.executemany("INSERT INTO delivery (alert_id, entry, server, attempts, next_ms) VALUES (?, 0, ?, 1, ?)",
                       [(i, f"127.0.0.1:{port}", far) for i in range(1, 10001)])
        db.commit()
        db.close()
        again = self.collector(f"127.0.0.1:{port}", state=state)
        self.post(again, DOWN)
        log = again.wait_log('msg="Gave up on an alert mail"')
        # Rows queued by an earlier release (a body, no whole message) are sent like any other,
        # so the oldest may have had a try by now.
        self.assertRegex(log, f'level=ERROR msg="Gave up on an alert mail" subject="old alert 1" '
                              rf'server=127\.0\.0\.1:{port} attempts=\d+ error="the outbox is full"')
        self.assertEqual(log.count('msg="Gave up on an alert mail"'), 1)
        self.assertEqual(again.outbox_rows("SELECT count(*), min(id) FROM alert"), [(10000, 2)])

    def test_without_a_writable_state_folder_alerts_are_kept_in_memory(self):
        relay = self.catcher()
        c = self.collector(f"127.0.0.1:{relay.port}", state="readonly")
        self.post(c, DOWN)
        self.assertEqual(len(relay.messages(1)), 1)
        log = c.log_text()
        self.assertIn('level=ERROR msg="Failed to open the outbox" path=/var/lib/trelvik/outbox.sqlite3 error=', log)
        self.assertIn(f'level=ERROR msg="Failed to queue an alert mail" subject="{DOWN_SUBJECT}" held=memory '
                      'error="no outbox: ', log)

    def test_a_kill_while_the_relay_is_slow_to_answer_quit_sends_no_second_copy(self):
        relay = self.peer("slow_quit")
        state = os.path.join(scratch_dir(), "state")
        first = self.collector(f"127.0.0.1:{relay.port}", state=state)
        self.post(first, DOWN)
        self.assertEqual(len(relay.messages(1)), 1)
        # The delivery is on record while QUIT still waits for its answer.
        self.assertTrue(wait_for(lambda: self.queued(first) == 0))
        first.stop(signal.SIGKILL)
        second = self.collector(f"127.0.0.1:{relay.port}", state=state)
        time.sleep(2)
        self.assertEqual((relay.connections(), len(relay.messages())), (1, 1))
        self.assertNotIn("Sending an event alert", second.log_text())

    def test_alerts_queued_for_a_relay_no_longer_listed_go_to_the_current_ones(self):
        state = os.path.join(scratch_dir(), "state")
        first = self.collector(f"127.0.0.1:{free_port()}", state=state, retry="60")
        self.post(first, DOWN)
        first.wait_log('msg="Alert mail deferred"')
        first.stop(signal.SIGTERM)
        relay = self.catcher()
        second = self.collector(f"127.0.0.1:{relay.port}", state=state, retry="60")
        self.assertEqual([str(m["Subject"]) for m in relay.messages(1)], [DOWN_SUBJECT])
        self.assertIn('level=INFO msg="Queued alert mails follow the current mail servers" alerts=1 '
                      f'servers=127.0.0.1:{relay.port}', second.log_text())
        self.assertTrue(wait_for(lambda: self.queued(second) == 0))

    def test_a_full_state_folder_loses_no_alert_and_sends_none_twice(self):
        relay = self.catcher()
        c = self.collector(f"127.0.0.1:{relay.port}", state="tmpfs:512k")
        filler = self.fill(c)
        self.post(c, DOWN)
        self.assertEqual([str(m["Subject"]) for m in relay.messages(1)], [DOWN_SUBJECT])
        self.assertIn(f'level=ERROR msg="Failed to queue an alert mail" subject="{DOWN_SUBJECT}" held=memory',
                      c.log_text())
        os.remove(filler)
        self.post(c, STARTED)
        self.assertEqual(len(relay.messages(2)), 2)
        time.sleep(2)
        self.assertEqual(len(relay.messages()), 2)
        # SQLite resolves /proc/PID/root to the host's root, so the file is judged by the log.
        self.assertIn('level=INFO msg="The outbox is written again" path=/var/lib/trelvik/outbox.sqlite3',
                      c.log_text())

    def fill(self, c):
        """Fills the collector's small state filesystem to the last block."""
        filler = os.path.join(f"/proc/{c.proc.pid}/root/var/lib/trelvik", "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        return filler

    def test_a_stop_on_a_full_disk_keeps_what_is_on_file_exactly_once(self):
        port = free_port()  # the relay is away at first
        after = os.path.join(scratch_dir(), "after")
        os.makedirs(after)
        c = self.collector(f"127.0.0.1:{port}", state="tmpfs:512k", state_after=after)
        self.post(c, DOWN)
        c.wait_log('msg="Alert mail deferred"')
        self.fill(c)
        # Back, it takes the alert; the outbox can no longer record that.
        relay = self.catcher(port=port)
        self.assertEqual([str(m["Subject"]) for m in relay.messages(1)], [DOWN_SUBJECT])
        c.wait_log('msg="Failed to update the outbox"')
        c.stop(signal.SIGTERM)
        self.assertEqual(c.proc.returncode, 0)
        self.assertNotIn("Alert mails lost at stop", c.log_text())
        # The file knows the alert went: the next start does not send it again. The reserve
        # made way for that last write-back.
        db = sqlite3.connect(os.path.join(after, "outbox.sqlite3"))
        self.addCleanup(db.close)
        self.assertEqual(db.execute("SELECT count(*) FROM alert").fetchone()[0], 0)
        self.assertFalse(os.path.exists(os.path.join(after, "outbox.reserve")))

    def test_a_stop_says_how_many_alerts_only_memory_held(self):
        c = self.collector(f"127.0.0.1:{free_port()}", state="readonly")
        self.post(c, DOWN)
        self.post(c, STARTED)
        c.wait_log('msg="Alert mail deferred"')
        c.stop(signal.SIGTERM)
        self.assertEqual(c.proc.returncode, 0)
        log = c.log_text()
        self.assertEqual(log.count('msg="Alert mails lost at stop"'), 1)
        self.assertIn('level=ERROR msg="Alert mails lost at stop" lost=2 resent_after_start=0 error="no outbox: ', log)

    def test_state_folder_made_when_missing_and_a_damaged_outbox_moved_aside(self):
        relay = self.catcher()
        c = self.collector(f"127.0.0.1:{relay.port}", state="none")
        self.assertEqual(os.stat(f"/proc/{c.proc.pid}/root/var/lib/trelvik").st_mode & 0o777, 0o700)
        self.post(c, DOWN)
        self.assertEqual(len(relay.messages(1)), 1)
        self.assertNotIn("outbox", c.log_text())

        state = os.path.join(scratch_dir(), "state")
        os.makedirs(state, mode=0o700)
        with open(os.path.join(state, "outbox.sqlite3"), "wb") as f:
            f.write(b"not a database at all, but long enough to have been one" * 20)
        damaged = self.collector(f"127.0.0.1:{relay.port}", state=state)
        self.assertIn('level=ERROR msg="Moved a damaged outbox aside" path=/var/lib/trelvik/outbox.sqlite3 '
                      'moved_to=/var/lib/trelvik/outbox.sqlite3.damaged-', damaged.log_text())
        self.assertEqual(len([n for n in os.listdir(state) if n.startswith("outbox.sqlite3.damaged-")]), 1)
        self.post(damaged, STARTED)
        self.assertEqual(len(relay.messages(2)), 2)


if __name__ == "__main__":
    unittest.main()
