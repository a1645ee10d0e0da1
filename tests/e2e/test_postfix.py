"""Alert mail to the host's own MTA as a stock Debian host has it: Postfix from Debian's package
("Local only"), whose postinst turns STARTTLS on with ssl-cert's self-signed "snakeoil"
certificate, made for the host's name. The collector has no mail settings, so it sends to
localhost:25 for root@<hostname>; that certificate does not name localhost.

Postfix and the collector share a namespace with a network of their own (127.0.0.1:25 and the
collector's port are theirs alone) and a host name that is Postfix's myhostname, so root@<that
name> is a local recipient; Postfix's queue, data folder and /var/mail are mounted over the real
ones there (see harness.Postfix). Postfix can be stopped and started again there while the
collector runs on.
"""
import re
import unittest

from harness import Collector, Postfix, process_event, scratch_dir, wait_for

T = 1800000000
DOWN = process_event(T, running=False)
STARTED = process_event(T + 60, running=True)

# The collector's words for the mail_tls outcomes, kept here so that a change of wording is one
# change to the test.
UNVERIFIED_ON_LOOPBACK = 'level=INFO msg="Mail server certificate not verified on loopback"'
MISMATCH = "tls: certificate of localhost not accepted: hostname mismatch"
NAMES_THE_SETTING = "(verified because mail_tls=verify; mail_tls=auto does not verify a loopback entry)"

SNAKEOIL = "/etc/ssl/certs/ssl-cert-snakeoil.pem"


class PostfixTest(unittest.TestCase):
    def setUp(self):
        self.postfix = Postfix()
        self.addCleanup(self.postfix.cleanup)
        tls = self.postfix.postconf("-h", "smtpd_tls_security_level", "smtpd_tls_cert_file").split()
        self.assertEqual(tls, ["may", SNAKEOIL], "Postfix is not set up as Debian's postinst sets it up "
                                                 "(scripts/install-deps installs it with ssl-cert first)")

    def collector(self, params=None):
        # No mail settings: the defaults are what is under test. mail_servers is the harness's
        # one default that would point elsewhere.
        all_params = {"mail_servers": None}
        all_params.update(params or {})
        # The host's package manager at work would make the collector drop events.
        dpkg = scratch_dir() + "/dpkg-lock"
        open(dpkg, "w").close()
        c = Collector(params=all_params, services=[(7, "nginx", "Web server")], binds={"/var/lib/dpkg/lock": dpkg},
                      own_network=True, hostname=self.postfix.hostname, companions=[self.postfix])
        self.addCleanup(c.cleanup)
        return c.start()

    def post(self, c, body=DOWN):
        status, _, answer = c.request("POST", body=body)
        self.assertEqual((status, answer), (200, b""))

    def queued(self, c):
        return c.outbox_rows("SELECT count(*) FROM alert")[0][0]

    def attempts(self, c):
        """The collector's lines about sending, for a failure message."""
        return "\n".join(l for l in c.log_lines() if "mail" in l or "Mail" in l or "alert" in l)

    def test_an_alert_reaches_roots_mailbox_once_over_tls(self):
        # Needs mail_tls (auto: encrypted, the loopback entry's certificate not verified): until
        # then every attempt fails on the snakeoil certificate's name.
        c = self.collector()
        self.post(c)
        subject = f"Web server on {self.postfix.hostname} is down"
        got = wait_for(lambda: self.postfix.mailbox(), timeout=60, interval=0.25)
        self.assertTrue(got, f"no mail in root's mailbox\ncollector:\n{self.attempts(c)}\n"
                             f"postfix:\n{self.postfix.log_text()[-3000:]}")
        # Once the delivery is on record in the outbox, no other attempt can follow.
        self.assertTrue(wait_for(lambda: c.outbox_rows("SELECT count(*) FROM alert")[0][0] == 0))
        mails = self.postfix.mailbox()
        self.assertEqual([(str(m["Subject"]), str(m["To"])) for m in mails],
                         [(subject, f"root@{self.postfix.hostname}")])
        message_id = str(mails[0]["Message-ID"])
        self.assertEqual([str(m["Message-ID"]) for m in mails].count(message_id), 1)
        # RFC 3848 and 6531: the protocol name ends in S for a session under TLS.
        self.assertRegex(str(mails[0]["Received"]), r" with (E|UTF8)SMTPSA? ")

        self.assertIn(UNVERIFIED_ON_LOOPBACK, c.log_text())
        self.assertNotIn("deferred", c.log_text())
        # Postfix's own account: the message (by its Message-ID) came in on a session that
        # completed STARTTLS.
        log = self.postfix.log_text()
        queue_id = re.search(rf"postfix/cleanup\[\d+\]: (\w+): message-id={re.escape(message_id)}", log)
        self.assertTrue(queue_id, log)
        smtpd = re.search(rf"postfix/smtpd\[(\d+)\]: {queue_id.group(1)}: client=\S+\[", log)
        self.assertTrue(smtpd, log)
        # The command counts of the session: starttls=0/1 would be a failed one.
        self.assertRegex(log, rf"postfix/smtpd\[{smtpd.group(1)}\]: disconnect from \S+ .*\bstarttls=1 .*\bdata=1 ")

    def test_an_alert_waits_out_a_postfix_restart_and_arrives_once_before_the_next(self):
        c = self.collector({"mail_retry_seconds": "1"})
        down, started = (f"Web server on {self.postfix.hostname} {s}" for s in ("is down", "has been started"))
        self.postfix.halt(c)
        self.post(c)
        # Tried again while nothing listens on port 25: still queued, nothing delivered.
        log = c.wait_log("server=localhost:25 attempt=2 ", timeout=20)
        self.assertIn(f'level=WARN msg="Alert mail deferred" subject="{down}" server=localhost:25 attempt=1 ', log)
        self.assertIn("server=localhost:25 attempt=2 ", log, self.attempts(c))
        self.assertEqual((self.queued(c), self.postfix.mailbox()), (1, []))

        self.postfix.start_again(c)
        # While the first alert waits for its next try.
        self.post(c, STARTED)
        got = wait_for(lambda: len(self.postfix.mailbox()) >= 2, timeout=30, interval=0.25)
        self.assertTrue(got, f"not both mails in root's mailbox\ncollector:\n{self.attempts(c)}\n"
                             f"postfix:\n{self.postfix.log_text()[-3000:]}")
        # Once both deliveries are on record in the outbox, no other attempt can follow.
        self.assertTrue(wait_for(lambda: self.queued(c) == 0))
        mails = self.postfix.mailbox()
        ids = {str(m["Subject"]): str(m["Message-ID"]) for m in mails}
        self.assertEqual(sorted(ids), sorted([down, started]))
        self.assertEqual(sorted(str(m["Message-ID"]) for m in mails), sorted(ids.values()), "a mail came twice")
        # Postfix took them in the order of their events, each once.
        taken = re.findall(r"postfix/cleanup\[\d+\]: \w+: message-id=(<[^>]*>)", self.postfix.log_text())
        self.assertEqual(taken, [ids[down], ids[started]])
        delivered = re.search(rf'level=INFO msg="Delivered a deferred alert mail" subject="{re.escape(down)}" '
                              rf'server=localhost:25 attempts=(\d+) ', c.log_text())
        self.assertTrue(delivered, self.attempts(c))
        self.assertGreaterEqual(int(delivered.group(1)), 3)

    def test_verify_fails_on_the_name_and_says_which_setting_to_change(self):
        # Needs mail_tls: the failure is there today, the setting's name in it is not.
        c = self.collector({"mail_tls": "verify"})
        self.post(c)
        log = c.wait_log('msg="Alert mail deferred"', timeout=60)
        deferred = [l for l in log.splitlines() if 'msg="Alert mail deferred"' in l]
        self.assertEqual(len(deferred), 1, log)
        self.assertIn("level=WARN", deferred[0])
        self.assertIn("server=localhost:25 attempt=1 ", deferred[0])
        self.assertIn(MISMATCH, deferred[0])
        self.assertIn(NAMES_THE_SETTING, deferred[0])
        self.assertEqual(self.postfix.mailbox(), [])


if __name__ == "__main__":
    unittest.main()
