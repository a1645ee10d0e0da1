"""The panel's language, asked of a stand-in settings tool, decides the language of the mail."""
import os
import unittest

from harness import PROCESS_DOWN, Collector, MailCatcher, scratch_dir


class LocaleTest(unittest.TestCase):
    def mail_for(self, settings_output, debug=False):
        folder = scratch_dir()
        smtp = MailCatcher(folder)
        c = Collector(params={"mail_servers": f"127.0.0.1:{smtp.port}", "hostname": "web1"},
                      services=[(7, "nginx", "Webserver")], settings_output=settings_output, debug=debug,
                      env=dict(os.environ, TZ="UTC"))
        try:
            c.start()
            status, _, _ = c.request("POST", body=PROCESS_DOWN)
            self.assertEqual(status, 200)
            msgs = smtp.messages(1)
            self.assertEqual(len(msgs), 1, c.log_text())
            return msgs[0], c.log_text()
        finally:
            c.cleanup()
            smtp.stop()

    def test_german_panel_gets_german_mail(self):
        msg, log = self.mail_for("de-DE\n", debug=True)
        self.assertIn("locale=de_DE", log)
        subject = str(msg["Subject"])
        body = msg.raw.split(b"\r\n\r\n", 1)[1].decode()
        self.assertEqual(subject, "Webserver auf web1 ist ausgefallen")
        # Both lines of the body are translated, the line break kept.
        lines = body.rstrip("\r\n").split("\r\n")
        self.assertEqual(len(lines), 2, body)
        self.assertNotIn("The problem was discovered", body)
        self.assertNotIn("service on host", body)
        self.assertIn("Dec 14, 2025", body)

    def test_unsupported_or_failing_panel_language_gives_english(self):
        for output in ("cs_CZ\n", 1):
            msg, log = self.mail_for(output)
            self.assertEqual(str(msg["Subject"]), "Webserver on web1 is down")
            self.assertIn(b"The Webserver service on host web1 is down.\r\nThe problem was discovered on", msg.raw)
            if output == 1:
                self.assertIn('level=ERROR msg="Failed to read current locale" error="exit status 1"', log)
            else:
                self.assertNotIn("level=ERROR", log)


if __name__ == "__main__":
    unittest.main()
