"""Alert mail to the host's own MTA as a stock Debian host has it: Postfix from Debian's package
("Local only"), whose postinst turns STARTTLS on with ssl-cert's self-signed "snakeoil"
certificate, made for the host's name. The collector has no mail settings, so it sends to
localhost:25 for root@<hostname>; that certificate does not name localhost.

Postfix and the collector share a namespace with a network of their own (127.0.0.1:25 and the
collector's port are theirs alone) and a host name that is Postfix's myhostname, so root@<that
name> is a local recipient; Postfix's queue, data folder and /var/mail are mounted over the real
ones there (see harness.Postfix).
"""
import re
import unittest

from harness import Collector, Postfix, process_event, scratch_dir, wait_for

T = 1800000000
DOWN = process_event(T, running=False)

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

    def post_down(self, c):
        status, _, answer = c.request("POST", body=DOWN)
        self.assertEqual((status, answer), (200, b""))

    def attempts(self, c):
        """The collector's lines about sending, for a failure message."""
        return "\n".join(l for l in c.log_lines() if "mail" in l or "Mail" in l or "alert" in l)

    def test_an_alert_reaches_roots_mailbox_once_over_tls(self):
        # Needs mail_tls (auto: encrypted, the loopback entry's certificate not verified): until
        # then every attempt fails on the snakeoil certificate's name.
        c = self.collector()
        self.post_down(c)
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

    def test_verify_fails_on_the_name_and_says_which_setting_to_change(self):
        # Needs mail_tls: the failure is there today, the setting's name in it is not.
        c = self.collector({"mail_tls": "verify"})
        self.post_down(c)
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
