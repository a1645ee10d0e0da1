"""The agent falls silent: one mail when no report came within agent_silence_seconds, one more
when a report is accepted again; none while reports come in time, with "0", or while the
host's package manager is at work (the alert then follows once it is done). The real Monit
agent, stopped and started again, gives the same two mails.
"""
import fcntl
import os
import signal
import subprocess
import time
import unittest

from harness import NO_EVENT, Collector, free_port, tls_mail

MINUTE = "%b %d, %Y %I:%M %p"


def minutes_around(t):
    """The mail's minute text for t, and for the minute on either side (a test may straddle one)."""
    return {time.strftime(MINUTE, time.gmtime(t + d)) for d in (-60, 0, 60)}


class SilenceTest(unittest.TestCase):
    def setUp(self):
        mail = tls_mail(self.addCleanup)
        self.dir, self.smtp, self.env = mail.dir, mail.smtp, mail.env
        self.dpkg = os.path.join(self.dir, "dpkg-lock")
        open(self.dpkg, "w").close()

    def collector(self, silence, settings_output="en_US\n"):
        params = {"mail_servers": f"localhost:{self.smtp.port}", "hostname": "web1", "email_to": "admin@example.test"}
        if silence is not None:
            params["agent_silence_seconds"] = silence
        c = Collector(params=params, services=[(7, "nginx", "Web server")], env=self.env,
                      settings_output=settings_output, binds={"/var/lib/dpkg/lock": self.dpkg})
        self.addCleanup(c.cleanup)
        self.started = time.time()
        return c.start()

    def subjects(self, want=0, timeout=10):
        return [str(m["Subject"]) for m in self.smtp.messages(want, timeout)]

    def test_silence_then_recovery_in_english_and_german(self):
        cases = [("en_US\n", "Monitoring on web1 has stopped", "Monitoring on web1 has resumed",
                  "has sent no status report since ", "is reporting again since "),
                 ("de_DE\n", "Die Überwachung auf web1 wurde unterbrochen",
                  "Die Überwachung auf web1 wurde wieder aufgenommen", None, None)]
        for settings, stopped, resumed, silent_text, resumed_text in cases:
            with self.subTest(locale=settings.strip()):
                self.setUp()
                c = self.collector("2", settings)
                mails = self.smtp.messages(1, timeout=15)
                self.assertEqual([str(m["Subject"]) for m in mails], [stopped])
                body = mails[0].get_content()
                self.assertTrue(any(t in body for t in minutes_around(self.started)), body)
                if silent_text:
                    self.assertIn(f"The monitoring agent on host web1 {silent_text}", body)
                    self.assertIn("Alerts for this host are paused until it reports again.", body)
                time.sleep(3)  # still silent: no second alert
                self.assertEqual(self.subjects(), [stopped])
                log = c.log_text()
                self.assertEqual(log.count('level=WARN msg="No status report from the agent" since='), 1)

                posted = time.time()
                self.assertEqual(c.request("POST", body=NO_EVENT)[0], 200)
                mails = self.smtp.messages(2, timeout=15)
                self.assertEqual([str(m["Subject"]) for m in mails], [stopped, resumed])
                body = mails[1].get_content()
                self.assertTrue(any(t in body for t in minutes_around(posted)), body)
                if resumed_text:
                    self.assertIn(f"The monitoring agent on host web1 {resumed_text}", body)
                self.assertIn('level=INFO msg="Status reports resumed" since=', c.log_text())
                c.cleanup()
                self.smtp.stop()

    def test_a_silence_mailed_before_a_restart_is_resumed_by_the_next_report(self):
        c = self.collector("2")
        self.assertEqual(self.subjects(1, timeout=15), ["Monitoring on web1 has stopped"])
        c.stop(signal.SIGTERM)
        again = Collector(params=c.params, port=c.port, db_dir=c.db_dir, db=False, state=c.state, env=c.env,
                          binds=c.binds)
        self.addCleanup(again.cleanup)
        again.start()
        self.assertEqual(again.request("POST", body=NO_EVENT)[0], 200)
        self.assertEqual(self.subjects(2, timeout=15),
                         ["Monitoring on web1 has stopped", "Monitoring on web1 has resumed"])
        time.sleep(1)
        self.assertEqual(self.request_twice(again), ["Monitoring on web1 has stopped", "Monitoring on web1 has resumed"])

    def request_twice(self, c):
        """A second report resumes nothing more."""
        self.assertEqual(c.request("POST", body=NO_EVENT)[0], 200)
        time.sleep(1)
        return self.subjects()

    def test_reports_in_time_or_alerts_off_give_no_mail(self):
        # A report a second against a limit of 6 s: room for a slow answer on a loaded machine.
        for silence in ("6", "0"):
            with self.subTest(silence=silence):
                self.setUp()
                c = self.collector(silence)
                for _ in range(8):
                    self.assertEqual(c.request("POST", body=NO_EVENT)[0], 200)
                    time.sleep(1)
                if silence == "0":
                    time.sleep(3)
                self.assertEqual(self.subjects(), [])
                self.assertNotIn("No status report", c.log_text())
                c.cleanup()
                self.smtp.stop()

    def test_a_held_package_lock_delays_the_alert_until_it_is_released(self):
        with open(self.dpkg, "w") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)
            c = self.collector("2")
            time.sleep(5)
            self.assertEqual(self.subjects(), [])
        # Released: the alert follows.
        self.assertEqual(self.subjects(1, timeout=15), ["Monitoring on web1 has stopped"])
        self.assertIn("No status report from the agent", c.log_text())


class MonitSilenceTest(unittest.TestCase):
    def test_stopping_the_real_agent_gives_the_alert_and_starting_it_the_recovery(self):
        mail = tls_mail(self.addCleanup)
        d, smtp = mail.dir, mail.smtp
        c = Collector(params={"mail_servers": f"localhost:{smtp.port}", "hostname": "web1",
                              "email_to": "admin@example.test", "agent_silence_seconds": "4"},
                      env=mail.env)
        self.addCleanup(c.cleanup)
        c.start()
        monitrc = os.path.join(d, "monitrc")
        with open(monitrc, "w") as f:
            f.write(f"""set daemon 1
set logfile {d}/monit.log
set idfile {d}/monit.id
set statefile {d}/monit.state
set pidfile {d}/monit.pid
set httpd port {free_port()} and use address 127.0.0.1
  allow 127.0.0.1
set ssl {{ selfsigned: allow }}
set mmonit https://monit:secret@127.0.0.1:{c.port}/collector

check system web1
""")
        os.chmod(monitrc, 0o600)
        start = lambda: subprocess.Popen(["monit", "-c", monitrc, "-I"], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        monit = start()
        self.addCleanup(lambda: monit.poll() is None and (monit.kill(), monit.wait()))
        deadline = time.time() + 20
        while not c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0] and time.time() < deadline:
            time.sleep(0.2)
        self.assertTrue(c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0], "no report from Monit")
        self.assertEqual(smtp.messages(), [])

        monit.send_signal(signal.SIGTERM)
        monit.wait(timeout=20)
        mails = smtp.messages(1, timeout=20)
        self.assertEqual([str(m["Subject"]) for m in mails], ["Monitoring on web1 has stopped"])

        monit = start()
        mails = smtp.messages(2, timeout=30)
        self.assertEqual([str(m["Subject"]) for m in mails],
                         ["Monitoring on web1 has stopped", "Monitoring on web1 has resumed"])


if __name__ == "__main__":
    unittest.main()
