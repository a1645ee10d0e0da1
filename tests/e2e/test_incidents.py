"""Incidents with the real binary: scripted reports in, rows in the module database and mails at
a real SMTP peer out. An event the agent's queue replays is neither stored nor mailed, across a
restart too; a down announced again is stored and not mailed again, across a restart too; a
change that no event told of is found from two reports' statuses (not for services left alone,
nor while maintenance is under way); a flapping service, a burst of alerts and an incident left
open get their one mail each, and the alerts a digest holds survive a restart.

The cases that need a minute to pass (the shortest window the settings allow) start their
collectors in setUpModule, and their checks run last (load_tests), so that the wait for that
minute overlaps the short cases.
"""
import fcntl
import os
import re
import signal
import time
import unittest

from harness import NO_EVENT, Collector, MailCatcher, process_event, scratch_dir, with_status

T = 1765700200  # Dec 14, 2025 08:16:40 UTC, as the agent collected it
SERVICES = [(7, "nginx", "Web server"), (8, "mysql", "Database"), (9, "exim", "Mail server"), (10, "php-fpm", "PHP")]
DOWN = "Web server on web1 is down"
STARTED = "Web server on web1 has been started"
ROWS = ("SELECT time, service_id, name FROM module_vardell_service_event UNION ALL "
        "SELECT time, device, name FROM module_vardell_disk_event ORDER BY time")
# How long a minute-long case waits for its mail at most: the minute, a tick of 5 s, and room.
MINUTE_WAIT = 150


def minute_text(t):
    """A time as the mails and the log give it (the collectors run in UTC)."""
    return time.strftime("%b %d, %Y %I:%M %p", time.gmtime(t))


# Report bodies, made from the harness's: nginx's service element stands for every process.
NGINX = re.search(rb'<service name="nginx">.*?</service>', NO_EVENT, re.S).group(0)


def element_of(service):
    return re.escape(b'<service name="%s">' % service.encode())


def collected(report, service, sec):
    """The report with one service's own collected time changed."""
    return re.sub(rb"(%s.*?<collected_sec>)\d+" % element_of(service), rb"\g<1>%d" % sec, report, count=1,
                  flags=re.S)


def with_monitor(report, service, monitor):
    """The report with one service unmonitored (0), initialising (2) or monitored (1)."""
    return re.sub(rb"(%s.*?<monitor>)\d+" % element_of(service), rb"\g<1>%d" % monitor, report, count=1,
                  flags=re.S)


def with_service(report, name, status=0):
    """The report with one more process, a copy of nginx's element under another name."""
    element = NGINX.replace(b'name="nginx"', b'name="%s"' % name.encode())
    element = re.sub(rb"<status>\d+</status>", b"<status>%d</status>" % status, element)
    return report.replace(b"</services>", element + b"</services>")


def with_event(report, service, collected_sec, event_id, state):
    """The report with one process event instead of any it had."""
    event = (b"<event><collected_sec>%d</collected_sec><collected_usec>0</collected_usec><service>%s</service>"
             b"<type>3</type><id>%d</id><state>%d</state><action>1</action><message>process check</message></event>"
             % (collected_sec, service.encode(), event_id, state))
    report = re.sub(rb"<event>.*</event>", b"", report, flags=re.S)
    return report.replace(b"</services>", b"</services>" + event)


def process_down(t):
    return process_event(t, running=False)


def nginx_well(t):
    return collected(NO_EVENT, "nginx", t)


def nginx_failing(t, status=512):
    return with_status(nginx_well(t), "nginx", status)


def disk(t, status):
    return with_status(collected(NO_EVENT, "dev/sda1", t), "dev/sda1", status)


BURST = ["nginx", "mysql", "exim", "php-fpm"]


def burst_reports(t):
    """Four services down one after the other, each in a report of its own whose statuses agree."""
    base = NO_EVENT
    for name in BURST[1:]:
        base = with_service(base, name)
    for k, name in enumerate(BURST):
        report = base
        for down in BURST[:k + 1]:
            report = with_status(report, down, 512)
        yield with_event(report, name, t + k, 512, 1)


def no_dpkg():
    """An unlocked file for dpkg's lock: the host's package manager at work would hold findings."""
    path = os.path.join(scratch_dir(), "dpkg-lock")
    open(path, "w").close()
    return path


def collector(relay, add_cleanup, settings=None, **kw):
    """A started collector that mails through relay; add_cleanup gets its cleanup."""
    params = {"mail_servers": f"127.0.0.1:{relay.port}", "hostname": "web1", **(settings or {})}
    env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    env["TZ"] = "UTC"
    kw.setdefault("binds", {"/var/lib/dpkg/lock": no_dpkg()})
    c = Collector(params=params, services=SERVICES, env=env, **kw)
    add_cleanup(c.cleanup)
    return c.start()


def restart(c, add_cleanup):
    """Stops c and starts another on its port, module database, state folder and settings."""
    c.stop(signal.SIGTERM)
    if c.proc.returncode != 0:
        raise AssertionError(f"the collector's stop exited with {c.proc.returncode}:\n{c.log_text()[-3000:]}")
    again = Collector(params=c.params, port=c.port, db_dir=c.db_dir, db=False, state=c.state, env=c.env,
                      binds=c.binds)
    add_cleanup(again.cleanup)  # before c's: c's folder holds the module database
    return again.start()


def post(c, *bodies):
    for report in bodies:
        status, _, answer = c.request("POST", body=report)
        if (status, answer) != (200, b""):
            raise AssertionError(f"report answered {status} {answer!r}\n{c.log_text()[-3000:]}")


def subjects(mails):
    return [str(m["Subject"]) for m in mails]


def body(mail):
    return mail.raw.split(b"\r\n\r\n", 1)[1].decode()


class IncidentTest(unittest.TestCase):
    def collector(self, settings=None, **kw):
        """A collector with a mail peer of its own (self.relay)."""
        self.relay = MailCatcher(scratch_dir())
        self.addCleanup(self.relay.stop)
        return collector(self.relay, self.addCleanup, settings, **kw)

    def test_the_same_incident_is_mailed_once(self):
        # Each case ends with the recovery: it is mailed after whatever else was, so a second
        # mail about the down would have come before it.
        replayed = f'level=INFO msg="Dropped a replayed event" service=nginx event=NONWORK collected={T}.000000'
        again = f'level=INFO msg="Not mailed again: the incident is open" name=nginx condition=down ' \
                f'since="{minute_text(T)}"'
        cases = [
            ("the agent's queue replays the event, before and after a restart",
             [process_down(T), process_down(T), "restart", process_down(T), process_event(T + 60, running=True)],
             [(T, 7, "NONWORK"), (T + 60, 7, "RECOVER_WORK")], [replayed, replayed]),
            ("the agent announces the down again",
             [process_down(T), process_down(T + 30), process_event(T + 60, running=True)],
             [(T, 7, "NONWORK"), (T + 30, 7, "NONWORK"), (T + 60, 7, "RECOVER_WORK")], [again]),
            ("the agent announces the down again after the collector's restart",
             [process_down(T), "restart", process_down(T + 30), process_event(T + 60, running=True)],
             [(T, 7, "NONWORK"), (T + 30, 7, "NONWORK"), (T + 60, 7, "RECOVER_WORK")], [again]),
        ]
        for name, steps, rows, lines in cases:
            with self.subTest(name):
                c = self.collector(state=os.path.join(scratch_dir(), "state"))
                logs = []
                for step in steps:
                    if step == "restart":
                        self.assertEqual(subjects(self.relay.messages(1)), [DOWN])
                        logs.append(c.log_text())
                        c = restart(c, self.addCleanup)
                    else:
                        post(c, step)
                self.assertEqual(c.db_rows(ROWS), rows)
                self.assertEqual(subjects(self.relay.messages(2)), [DOWN, STARTED])
                log = "".join(logs) + c.log_text()
                for message in ('msg="Dropped a replayed event"', 'msg="Not mailed again: the incident is open"'):
                    self.assertEqual(log.count(message), sum(message in line for line in lines), log)
                for line in lines:
                    self.assertIn(line, log)

    def test_a_single_down_and_recovery_mail_as_before(self):
        # As before, with one more line at the end of the recovery: how long it was down.
        c = self.collector()
        post(c, process_down(T), process_event(T + 60, running=True))
        mails = self.relay.messages(2)
        self.assertEqual([(str(m["Subject"]), body(m)) for m in mails],
                         [(DOWN, f"The Web server service on host web1 is down.\r\n"
                                 f"The problem was discovered on {minute_text(T)}.\r\n"),
                          (STARTED, f"The Web server service on host web1 has been started on "
                                    f"{minute_text(T + 60)}.\r\nIt was down for 1 minute, since {minute_text(T)}.\r\n")])
        self.assertEqual(c.db_rows(ROWS), [(T, 7, "NONWORK"), (T + 60, 7, "RECOVER_WORK")])

    def test_a_change_no_event_told_of_is_found_from_two_reports_in_a_row(self):
        # Each step: a report, and the rows once it is answered. A found row has the time the
        # agent collected the service's status in the report that made two in a row.
        over = "Disk space usage has reached the threshold on <mount_point> mount point on web1"
        freed = "Disk space has been freed up on mount point <mount_point> on web1"
        released = "Web server on web1 has been released from monitoring"
        found = 'level=INFO msg="Found a change from the status" '
        left_alone = NO_EVENT
        for name, status in (("exim", 512), ("mysql", 512), ("postfix", 512)):
            left_alone = with_service(left_alone, name, status)
        left_alone = with_status(with_monitor(with_monitor(left_alone, "nginx", 0), "mysql", 2), "nginx", 512)
        cases = [
            ("a recovery the agent did not announce",
             [(process_down(T), [(T, 7, "NONWORK")]),
              (nginx_well(T + 10), [(T, 7, "NONWORK")]),
              (nginx_well(T + 20), [(T, 7, "NONWORK"), (T + 20, 7, "RECOVER_WORK")]),
              (nginx_well(T + 30), [(T, 7, "NONWORK"), (T + 20, 7, "RECOVER_WORK")])],
             [DOWN, STARTED],
             [found + f'name=nginx event=RECOVER_WORK collected="{minute_text(T + 20)}"'],
             f"The Web server service on host web1 has been started on {minute_text(T + 20)}.\r\n"
             f"It was down for 20 seconds, since {minute_text(T)}.\r\n"),
            ("a down the agent did not announce",
             [(nginx_failing(T + 10), []),
              (nginx_failing(T + 20), [(T + 20, 7, "NONWORK")]),
              (nginx_failing(T + 30), [(T + 20, 7, "NONWORK")])],
             [DOWN],
             [found + f'name=nginx event=NONWORK collected="{minute_text(T + 20)}"'],
             f"The Web server service on host web1 is down.\r\nThe problem was discovered on "
             f"{minute_text(T + 20)}.\r\n"),
            # Monit gives up on a service it cannot start and stops monitoring it; monitored
            # again and well, it is one recovery.
            ("down, released from monitoring, then monitored again and well",
             [(process_down(T), [(T, 7, "NONWORK")]),
              (with_event(with_monitor(nginx_failing(T + 10, 512 | 4), "nginx", 0), "nginx", T + 10, 4, 1),
               [(T, 7, "NONWORK"), (T + 10, 7, "TIMEOUT")]),
              (nginx_well(T + 20), [(T, 7, "NONWORK"), (T + 10, 7, "TIMEOUT")]),
              (nginx_well(T + 30), [(T, 7, "NONWORK"), (T + 10, 7, "TIMEOUT"), (T + 30, 7, "RECOVER_WORK")]),
              (nginx_well(T + 40), [(T, 7, "NONWORK"), (T + 10, 7, "TIMEOUT"), (T + 30, 7, "RECOVER_WORK")])],
             [DOWN, released, STARTED],
             [found + f'name=nginx event=RECOVER_WORK collected="{minute_text(T + 30)}"'], None),
            ("a filesystem over its threshold and back",
             [(disk(T + 10, 2), []),
              (disk(T + 20, 2), [(T + 20, "/dev/sda1", "RATE_EXCESS")]),
              (disk(T + 30, 0), [(T + 20, "/dev/sda1", "RATE_EXCESS")]),
              (disk(T + 40, 0), [(T + 20, "/dev/sda1", "RATE_EXCESS"), (T + 40, "/dev/sda1", "BACK_TO_NORMAL")])],
             [over, freed],
             [found + f'name=/dev/sda1 event=RATE_EXCESS collected="{minute_text(T + 20)}"',
              found + f'name=/dev/sda1 event=BACK_TO_NORMAL collected="{minute_text(T + 40)}"'], None),
            # nginx unmonitored, mysql initialising, postfix unknown to the module, all failing:
            # only exim, known and monitored, is found.
            ("services left alone beside one that is found",
             [(collected(left_alone, "exim", T + 10), []),
              (collected(left_alone, "exim", T + 20), [(T + 20, 9, "NONWORK")]),
              (collected(left_alone, "exim", T + 30), [(T + 20, 9, "NONWORK")])],
             ["Mail server on web1 is down"],
             [found + f'name=exim event=NONWORK collected="{minute_text(T + 20)}"'], None),
        ]
        for name, steps, mails, lines, last_body in cases:
            with self.subTest(name):
                c = self.collector()
                for i, (report, rows) in enumerate(steps):
                    post(c, report)
                    self.assertEqual(c.db_rows(ROWS), rows, f"after report {i + 1}")
                got = self.relay.messages(len(mails))
                self.assertEqual(subjects(got), mails)
                if last_body:
                    self.assertEqual(body(got[-1]), last_body)  # as the event's own mail
                log = c.log_text()
                self.assertEqual(log.count(found), len(lines), log)
                for line in lines:
                    self.assertIn(line, log)

    def test_nothing_is_found_while_maintenance_is_under_way(self):
        dpkg = no_dpkg()
        c = self.collector(binds={"/var/lib/dpkg/lock": dpkg})
        # dpkg at work holds a record lock on its lock file.
        with open(dpkg, "w") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)
            post(c, nginx_failing(T + 10), nginx_failing(T + 20), nginx_failing(T + 30))
            self.assertEqual(c.db_rows(ROWS), [])
        # Done: the next report is the fourth in a row that says nginx is down.
        post(c, nginx_failing(T + 40))
        self.assertEqual(c.db_rows(ROWS), [(T + 40, 7, "NONWORK")])
        self.assertEqual(subjects(self.relay.messages(1)), [DOWN])
        self.assertEqual(c.log_text().count('msg="Found a change from the status"'), 1)


# The minute-long cases: each with a collector and mail peer of its own, started and fed here,
# checked by MinuteTest once their minute has passed.
MINUTE = {}


def setUpModule():
    def relay():
        r = MailCatcher(scratch_dir())
        unittest.addModuleCleanup(r.stop)
        return r

    def start(r, settings, **kw):
        return collector(r, unittest.addModuleCleanup, settings, **kw)

    # Flapping: three changes within a minute; then six in all, each its own event.
    r = relay()
    c = start(r, {"alert_flap_changes": "3", "alert_flap_minutes": "1"})
    post(c, *(process_event(T + i, running=i % 2 == 1) for i in range(6)))
    MINUTE["flapping"] = (c, r, subjects(r.messages(3)))

    # A burst: at most two mails a minute, four services down.
    r = relay()
    c = start(r, {"alert_burst_mails": "2", "alert_burst_minutes": "1"})
    post(c, *burst_reports(T))
    MINUTE["burst"] = (c, r, subjects(r.messages(2)))

    # Reminders each minute: mysql down and back, then nginx down and left so.
    r = relay()
    c = start(r, {"alert_reminder_minutes": "1"})
    post(c, with_event(with_service(NO_EVENT, "mysql", 512), "mysql", T, 512, 1),
         with_event(with_service(NO_EVENT, "mysql", 0), "mysql", T + 1, 512, 0), process_down(T + 2))
    MINUTE["reminder"] = (c, r, subjects(r.messages(3)))

    # The burst again, with a restart while the window holds two alerts.
    r = relay()
    c = start(r, {"alert_burst_mails": "2", "alert_burst_minutes": "1"}, state=os.path.join(scratch_dir(), "state"))
    post(c, *burst_reports(T))
    early = subjects(r.messages(2))
    held = c.wait_log('subject="PHP on web1 is down"').count('msg="Alert held for the digest"')
    again = restart(c, unittest.addModuleCleanup)
    MINUTE["restart"] = (again, r, (early, held))


class MinuteTest(unittest.TestCase):
    def test_a_flapping_service_mails_once_then_once_when_it_is_stable(self):
        c, relay, early = MINUTE["flapping"]
        flapping, stable = "Web server on web1 is flapping", "Web server on web1 is stable again"
        self.assertEqual(early, [DOWN, STARTED, flapping])
        mails = relay.messages(4, timeout=MINUTE_WAIT)
        self.assertEqual(subjects(mails), [DOWN, STARTED, flapping, stable], c.log_text()[-3000:])
        self.assertRegex(body(mails[2]), r"^Web server on host web1 changed state 3 times within 1 minute, the last "
                                         r"time on [A-Z][a-z]{2} \d\d, \d{4} \d\d:\d\d [AP]M\.\r\n")
        # The last of the three changes held was a start.
        self.assertRegex(body(mails[3]), r"^Web server on host web1 has been stable for 1 minute since .*; changes held "
                                         r"while it was flapping: 3\.\r\nIts state now is that of its last "
                                         r"alert:\r\nWeb server on web1 has been started\r\n$")
        self.assertEqual(c.db_rows(ROWS), [(T + i, 7, "RECOVER_WORK" if i % 2 else "NONWORK") for i in range(6)])
        log = c.log_text()
        self.assertIn('level=INFO msg="Flapping: alerts held until it is stable" name=nginx changes=3', log)
        self.assertIn('level=INFO msg="Stable again after flapping" name=nginx held=3', log)

    def test_alerts_beyond_the_burst_limit_come_in_one_digest(self):
        c, relay, early = MINUTE["burst"]
        self.check_burst(c, relay, early)
        self.assertEqual(len(c.db_rows(ROWS)), 4)

    def test_the_digest_comes_after_a_restart_in_its_window(self):
        c, relay, (early, held) = MINUTE["restart"]
        self.assertEqual(held, 2)
        self.check_burst(c, relay, early, after_restart=True)

    def check_burst(self, c, relay, early, after_restart=False):
        self.assertEqual(early, [DOWN, "Database on web1 is down"])
        mails = relay.messages(3, timeout=MINUTE_WAIT)
        # All four are still down: the two mailed and the two the digest tells.
        self.assertEqual(subjects(mails), early + ["4 still wrong, 2 alerts on web1"], c.log_text()[-3000:])
        when = r"[A-Z][a-z]{2} \d\d, \d{4} \d\d:\d\d [AP]M"
        self.assertRegex(body(mails[2]), rf"^Alerts past the limit of 2 within 1 minute on host web1 were held back; "
                                         rf"here they are summed up\.\r\n\r\nStill wrong now:\r\n"
                                         rf"(\w[\w ]+: down since {when}\r\n){{4}}\r\n"
                                         rf"2 alerts held back in all, the first on {when}\.\r\n$")
        wrong = re.findall(r"\r\n(\w[\w ]+): down since ", body(mails[2]))
        self.assertEqual(sorted(wrong), ["Database", "Mail server", "PHP", "Web server"])
        log = c.wait_log('msg="Sent the digest of held alerts"')
        self.assertIn('level=INFO msg="Sent the digest of held alerts" alerts=2', log)
        if not after_restart:
            for held in ("Mail server on web1 is down", "PHP on web1 is down"):
                self.assertIn(f'level=INFO msg="Alert held for the digest" subject="{held}"', log)

    def test_an_incident_left_open_is_mailed_again_as_a_reminder(self):
        c, relay, early = MINUTE["reminder"]
        self.assertEqual(early, ["Database on web1 is down", "Database on web1 has been started", DOWN])
        mails = relay.messages(4, timeout=MINUTE_WAIT)
        # mysql's incident, closed, would have been due no later than nginx's.
        self.assertEqual(subjects(mails), early + [f"Reminder: {DOWN}"], c.log_text()[-3000:])
        self.assertEqual(body(mails[3]), f"Still unresolved on host web1 since {minute_text(T + 2)}:\r\n{DOWN}\r\n"
                                         f"A reminder follows every 1 minute until it is resolved.\r\n")


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for case in (IncidentTest, MinuteTest):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main()
