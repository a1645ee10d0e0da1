"""trelvikctl, the operator's tool, run as root beside the real collector in its own namespace
(or, with the collector stopped, in one made the same way), against real SMTP peers: check
flags bad settings, test-mail shows why mail fails and when it works, status shows the queue
growing while the relay is away and flush empties it once the relay is back, a mute holds
alerts through an upgrade and tells at its end only what is still wrong, and the exit
statuses an operator's scripts rely on.
"""
import json
import os
import re
import signal
import sqlite3
import time
import unittest

from harness import (Collector, MailCatcher, free_port, make_ca_and_server_cert, process_event, scratch_dir, tls_mail,
                     wait_for)

T = 1800000000
DOWN_SUBJECT = "Web server on web1 is down"
STARTED_SUBJECT = "Web server on web1 has been started"


def subjects(messages):
    return [str(m["Subject"]) for m in messages]


class TrelvikctlTest(unittest.TestCase):
    def collector(self, params=None, start=True, **kw):
        p = {"hostname": "web1"}
        p.update(params or {})
        # The host's package manager at work would make the collector drop events.
        dpkg = os.path.join(scratch_dir(), "dpkg-lock")
        open(dpkg, "w").close()
        c = Collector(params=p, services=[(7, "nginx", "Web server")], binds={"/var/lib/dpkg/lock": dpkg}, **kw)
        self.addCleanup(c.cleanup)
        return c.start() if start else c

    def catcher(self, port=None, cert=None, key=None):
        m = MailCatcher(scratch_dir(), cert, key, port=port)
        self.addCleanup(m.stop)
        return m

    def post(self, c, body):
        status, _, answer = c.request("POST", body=body)
        self.assertEqual((status, answer), (200, b""))

    def ok(self, run, status=0):
        self.assertEqual(run.returncode, status, f"stdout:\n{run.stdout}\nstderr:\n{run.stderr}")
        return run.stdout

    def set_param(self, c, key, value):
        conn = sqlite3.connect(c.db_file)
        conn.execute("UPDATE module_vardell_param SET val = ? WHERE param = ?", (value, key))
        conn.commit()
        conn.close()

    def test_check_flags_a_bad_setting_and_says_why_the_collector_would_not_start(self):
        c = self.collector({"mail_tls": "maybe", "monit_password": "s3cret-pw"}, start=False)
        out = self.ok(c.ctl_alone("check", "--cert", c.cert))
        self.assertRegex(out, r"\nmail_tls +maybe +module database +WARN: Invalid mail_tls, using the default \(auto\)\n")
        self.assertRegex(out, r"\nmonit_password +\*{8} +module database\n")
        self.assertNotIn("s3cret-pw", out)
        self.assertIn(f"The collector would start, listening on 127.0.0.1:{c.port}.\n", out)

        # Without trelvik_port: check and the collector's own start-up give the same reason.
        c = self.collector({"trelvik_port": None}, start=False)
        run = c.ctl_alone("check", "--cert", c.cert)
        reason = "Cannot start server: 'trelvik_port' does not exist in the database"
        self.assertIn(f"The collector would not start: {reason}\n", self.ok(run, 1))
        self.assertEqual(c.run_to_exit(), 1)
        self.assertIn(reason, c.log_lines()[-1])

    def test_test_mail_shows_why_mail_fails_and_that_it_works(self):
        mail = tls_mail(self.addCleanup)
        # A relay whose certificate, from the trusted authority, names another host.
        _, crt, key = make_ca_and_server_cert(mail.dir, host="wrong.example")
        wrong = self.catcher(cert=crt, key=key)
        refused = free_port()
        servers = f"127.0.0.1:{refused},localhost:{wrong.port},localhost:{mail.smtp.port}"
        c = self.collector({"mail_servers": servers, "mail_tls": "verify"})
        run = c.ctl("test-mail", "--to", "ops@example.test", env=mail.env)
        out = self.ok(run, 1)
        blocks = {b.split("\n", 1)[0]: b for b in out.split("\n\n")[1:]}
        self.assertIn("from vardell@web1 to ops@example.test through 3 mail server entries (mail_tls=verify)", out)
        self.assertRegex(blocks[f"127.0.0.1:{refused}"], r"error: +dial tcp 127\.0\.0\.1:\d+: Connection refused\n"
                                                         r"  result: +failed after \d+\.\d\d s")
        self.assertRegex(blocks[f"localhost:{wrong.port}"],
                         r"error: +tls: certificate of localhost not accepted: hostname mismatch "
                         r"\(verified because mail_tls=verify;[^\n]*\)\n  result: +failed after")
        good = blocks[f"localhost:{mail.smtp.port}"]
        self.assertRegex(good, r"\n  greeting: +220 ")
        self.assertIn("\n  TLS:      yes, the certificate verified\n", good)
        self.assertRegex(good, r"\n  reply: +250 OK\n  result: +accepted in \d+\.\d\d s")
        sent = mail.smtp.messages(1)
        self.assertEqual(subjects(sent), ["trelvik test mail from web1"])
        self.assertEqual(sent[0]["X-Envelope-To"], "ops@example.test")
        self.assertEqual(sent[0]["X-TLS"], "yes")
        self.assertEqual(wrong.messages(0, timeout=0), [])
        # Never through the outbox, never tried again.
        self.assertEqual(c.outbox_rows("SELECT count(*) FROM alert")[0][0], 0)
        self.assertNotIn("Alert mail deferred", c.log_text())

        # Once only the good relay is listed, every entry takes it.
        self.set_param(c, "mail_servers", f"localhost:{mail.smtp.port}")
        out = self.ok(c.ctl("test-mail", env=mail.env))
        self.assertIn("to root@web1 through 1 mail server entry", out)
        self.assertEqual(len(mail.smtp.messages(2)), 2)

    def test_status_shows_the_queue_growing_and_flush_empties_it_once_the_relay_is_back(self):
        port = free_port()  # the relay is away: nothing listens there yet
        c = self.collector({"mail_servers": f"127.0.0.1:{port}", "mail_retry_seconds": "600"})
        out = self.ok(c.ctl("status"))
        self.assertRegex(out, r"^trelvik is running: pid \d+, version [0-9.]+, started ")
        self.assertIn("Last report: none since the start\n", out)
        self.assertIn("Alert mails waiting: 0\n", out)

        self.post(c, process_event(T, running=False))
        c.wait_log('msg="Alert mail deferred"')
        out = self.ok(c.ctl("status"))
        self.assertNotIn("Last report: none", out)
        self.assertRegex(out, rf"\n  127\.0\.0\.1:{port} +backing off until [^\n]*\(in (9|10) min\) +1 +1 +"
                              rf"dial tcp 127\.0\.0\.1:{port}: Connection refused\n")
        self.assertIn("Alert mails waiting: 1\n", out)
        self.assertRegex(out, r"\n  nginx +down +")
        self.post(c, process_event(T + 60, running=True))
        out = self.ok(c.ctl("status"))
        self.assertRegex(out, rf"\n  127\.0\.0\.1:{port} +backing off until [^\n]+ +1 +2 +dial tcp")
        self.assertIn("Alert mails waiting: 2\n", out)
        self.assertIn("Open incidents: none\n", out)

        queue = json.loads(self.ok(c.ctl("queue", "--json")))
        self.assertEqual([a["subject"] for a in queue], [DOWN_SUBJECT, STARTED_SUBJECT])
        self.assertEqual([a["kind"] for a in queue], ["service", "service"])
        for alert, attempts in zip(queue, (1, 0)):
            (d,) = alert["deliveries"]
            self.assertEqual((d["server"], d["state"], d["attempts"]), (f"127.0.0.1:{port}", "waiting", attempts))
            self.assertRegex(d["next_try"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
        self.assertEqual(queue[0]["deliveries"][0]["last_error"], f"dial tcp 127.0.0.1:{port}: Connection refused")
        table = self.ok(c.ctl("queue"))
        self.assertRegex(table, r"^QUEUED +KIND +SUBJECT +SERVER +STATE +ATTEMPTS +NEXT TRY +LAST ERROR\n")
        self.assertIn("\n2 alert mails waiting.\n", table)

        # The relay is back; its backoff has ten minutes to go, so only a flush sends now.
        relay = self.catcher(port=port)
        out = self.ok(c.ctl("flush"))
        self.assertEqual(out, "Every mail server entry is tried now; 2 alert mails waiting.\n")
        self.assertEqual(subjects(relay.messages(2)), [DOWN_SUBJECT, STARTED_SUBJECT])
        self.assertTrue(wait_for(lambda: "Alert mails waiting: 0\n" in c.ctl("status").stdout))
        out = self.ok(c.ctl("status"))
        self.assertRegex(out, rf"\n  127\.0\.0\.1:{port} +healthy +0 +0 +-\n")
        self.assertEqual(json.loads(self.ok(c.ctl("queue", "--json"))), [])
        self.assertIn('level=INFO msg="Flushed the alert mail queue" waiting=2', c.log_text())

    def test_a_mute_holds_the_alerts_of_an_upgrade_and_tells_only_what_is_still_wrong(self):
        relay = self.catcher()
        c = self.collector({"mail_servers": f"127.0.0.1:{relay.port}"})
        events = lambda: c.db_rows("SELECT count(*) FROM module_vardell_service_event")[0][0]

        # The upgrade: nginx goes down and comes back while muted.
        out = self.ok(c.ctl("mute", "nginx", "2h", "--reason", "nginx upgrade"))
        # "1 h 59 min" once a second has passed since the mute was set.
        self.assertRegex(out, r"^Muted nginx until [^\n]+ \(in (2 h|1 h 59 min)\): its alerts are held")
        self.assertRegex(self.ok(c.ctl("status")), r"\nMutes:\n  NAME +UNTIL +REASON\n  nginx +[^\n]+"
                                                   r"\(in (2 h|1 h 59 min)\) +nginx upgrade\n")
        self.post(c, process_event(T, running=False))
        self.post(c, process_event(T + 60, running=True))
        self.assertEqual(events(), 2, "the rows are stored as always")
        self.ok(c.ctl("unmute", "nginx"))
        self.assertIn("Mutes: none\n", self.ok(c.ctl("status")))

        # Down again under a new mute, and still down at its end: that one is mailed then.
        self.ok(c.ctl("mute", "nginx", "1h"))
        self.post(c, process_event(T + 120, running=False))
        self.assertEqual(events(), 3)
        self.assertRegex(self.ok(c.ctl("status")), r"\n  nginx +down +")
        self.assertEqual(relay.messages(0, timeout=0), [], "a mail went out under the mute")
        out = self.ok(c.ctl("unmute", "nginx"))
        self.assertEqual(out, "Unmuted nginx: what it held that is still wrong is mailed now.\n")
        # Mail to one entry goes out in order: a mail from the first mute would come first.
        self.assertEqual(subjects(relay.messages(1)), [DOWN_SUBJECT])
        time.sleep(1)
        self.assertEqual(subjects(relay.messages(1)), [DOWN_SUBJECT])
        log = c.log_text()
        self.assertEqual(log.count('msg="Alert held by a mute"'), 3, log)
        self.assertIn('msg="Mute set" name=nginx', log)
        self.assertEqual(log.count('msg="Mute ended" name=nginx'), 2, log)
        run = c.ctl("unmute", "nginx")
        self.assertEqual((run.returncode, run.stderr), (1, "trelvikctl: nginx is not muted\n"))

    def test_with_the_collector_stopped(self):
        c = self.collector({"mail_servers": f"127.0.0.1:{free_port()}", "mail_retry_seconds": "600"})
        self.post(c, process_event(T, running=False))
        c.wait_log('msg="Alert mail deferred"')
        c.stop(signal.SIGTERM)
        self.assertEqual(c.proc.returncode, 0)

        run = c.ctl_alone("status")
        self.assertEqual(run.returncode, 3, run.stdout + run.stderr)
        self.assertTrue(run.stdout.startswith("trelvik is not running"), run.stdout)
        self.assertIn("Alert mails waiting: 1\n", run.stdout)
        self.assertRegex(run.stdout, r"\n  nginx +down +")
        queue = json.loads(self.ok(c.ctl_alone("queue", "--json")))
        self.assertEqual([a["subject"] for a in queue], [DOWN_SUBJECT])
        self.assertEqual(queue[0]["deliveries"][0]["next_try"], "at start")
        run = c.ctl_alone("flush")
        self.assertEqual((run.returncode, run.stderr),
                         (3, "trelvikctl: trelvik is not running; queued mail is tried when it starts\n"))

        # A mute made meanwhile is in force from the next start.
        out = self.ok(c.ctl_alone("mute", "dev/sda1", "3h", "--reason", "disk swap"))
        self.assertIn("trelvik is not running: muted /dev/sda1 until", out)
        c.start()
        out = self.ok(c.ctl("status"))
        self.assertRegex(out, r"\n  /dev/sda1 +[^\n]+\(in (2 h 59 min|3 h)\) +disk swap\n")

    def test_wrong_usage_changes_nothing(self):
        c = self.collector(start=False)
        cases = [
            ([], "Usage: trelvikctl COMMAND"),
            (["reboot"], "trelvikctl: unknown command 'reboot'"),
            (["mute", "nginx"], "trelvikctl: mute needs DURATION"),
            (["mute", "nginx", "31d"], "trelvikctl: duration '31d' is longer than the 30 days a mute may last"),
            (["mute", "nginx", "2 hours"], "trelvikctl: bad duration '2 hours'"),
            (["queue", "--yaml"], "trelvikctl: queue has no option --yaml"),
            (["status", "now"], "trelvikctl: unexpected argument 'now'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = c.ctl_alone(*args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertTrue(run.stderr.startswith(message), run.stderr)
                self.assertEqual(run.stdout, "")
        self.assertEqual(os.listdir(c.state), [], "wrong usage left something in the state folder")
        # Help is no mistake.
        run = c.ctl_alone("mute", "--help")
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stdout.startswith("Usage: trelvikctl mute NAME DURATION [--reason TEXT]\n"), run.stdout)


if __name__ == "__main__":
    unittest.main()
