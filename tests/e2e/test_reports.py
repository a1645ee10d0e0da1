"""Reports POSTed to the real binary over TLS: rows in the SQLite file, mail at a real SMTP peer."""
import base64
import unittest

from harness import NO_EVENT, PROCESS_DOWN, REPORT, Collector, tls_mail, wait_for


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mail = tls_mail(cls.addClassCleanup)
        cls.smtp = mail.smtp
        cls.c = Collector(params={"mail_servers": f"localhost:{cls.smtp.port}", "hostname": "web1",
                                  "email_from": "vardell@web1", "email_to": "admin@example.test"},
                          services=[(7, "nginx", "Web server")], env=mail.env).start()

    @classmethod
    def tearDownClass(cls):
        cls.c.cleanup()

    def post(self, body, **kw):
        return self.c.request("POST", "/collector", body=body, **kw)

    def count(self, table):
        return self.c.db_rows(f"SELECT count(*) FROM {table}")[0][0]

    def test_disk_event_stored_and_mailed_over_starttls(self):
        before = len(self.smtp.messages())
        status, headers, body = self.post(REPORT)
        self.assertEqual((status, body), (200, b""))
        rows = self.c.db_rows("SELECT time, device, name, mount_point, fs_size, used_size, inodes_num, used_inodes "
                              "FROM module_vardell_disk_event")
        self.assertIn((1765700102, "/dev/sda1", "RATE_EXCESS", None, 512, 307, 1000, 100), rows)
        samples = self.c.db_rows("SELECT time, type, value, service_id FROM module_vardell_sys_stat "
                                 "WHERE time IN (1765700100, 1765700101) ORDER BY id LIMIT 4")
        self.assertEqual(samples, [(1765700100, "CPU_USAGE", 3.75, None), (1765700100, "MAINMEM_USAGE", 2520000.0, None),
                                   (1765700101, "CPU_USAGE", 25.0, 7), (1765700101, "MAINMEM_USAGE", 10240.0, 7)])
        mails = self.smtp.messages(before + 1)
        msg = mails[-1]
        self.assertEqual(msg["X-TLS"], "yes")
        self.assertEqual(msg["From"], "vardell@web1")
        self.assertEqual(msg["To"], "admin@example.test")
        self.assertEqual(str(msg["Subject"]),
                         "Disk space usage has reached the threshold on <mount_point> mount point on web1")
        head = msg.raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        catcher = (b"X-Envelope-From", b"X-Envelope-To", b"X-Mail-Options", b"X-TLS")
        # The subject is too long for one encoded word: its continuation lines belong to it.
        self.assertTrue(all(len(h) <= 76 for h in head if h.startswith((b"Subject: ", b" "))), head)
        names = [h.split(b":", 1)[0] for h in head if not h.startswith(catcher + (b" ", b"\t"))]
        self.assertEqual(names, [b"From", b"To", b"Subject", b"Date", b"Message-ID", b"Auto-Submitted",
                                 b"X-Trelvik-Host", b"X-Trelvik-Service", b"X-Trelvik-State", b"X-Trelvik-Incident",
                                 b"MIME-Version", b"X-Mailer", b"Content-Type", b"Content-Transfer-Encoding"])
        self.assertIn(b"X-Trelvik-State: full", head)
        self.assertIn(b"X-Trelvik-Service: /dev/sda1", head)
        date = [h for h in head if h.startswith(b"Date: ")][0]
        self.assertRegex(date, rb"^Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000 \(UTC\)$")
        self.assertRegex([h for h in head if h.startswith(b"Message-ID: ")][0], rb"^Message-ID: <\d+\.[0-9a-f]{16}@web1>$")
        self.assertEqual(msg.raw.split(b"\r\n\r\n", 1)[1],
                         b"Disk space usage has reached the specified threshold on host web1:\r\n"
                         b"Device name: /dev/sda1\r\nMount point: <mount_point>\r\nCapacity: 512 kilobytes\r\n"
                         b"Used disk space: 307 kilobytes\r\nMaximum number of files: 1000\r\n"
                         b"Current number of files: 100\r\n\r\nThe problem was discovered on Dec 14, 2025 08:15 AM.\r\n")
        self.assertIn(b"BODY=8BITMIME", msg["X-Mail-Options"].encode())

    def test_service_event_uses_the_module_label(self):
        before = len(self.smtp.messages())
        status, _, _ = self.post(PROCESS_DOWN)
        self.assertEqual(status, 200)
        self.assertIn((1765700200, 7, "NONWORK"),
                      self.c.db_rows("SELECT time, service_id, name FROM module_vardell_service_event"))
        msg = self.smtp.messages(before + 1)[-1]
        self.assertEqual(str(msg["Subject"]), "Web server on web1 is down")
        self.assertIn(b"=?UTF-8?B?" + base64.b64encode(b"Web server on web1 is down") + b"?=", msg.raw)

    def test_declared_length_over_the_limit_is_refused_unread(self):
        before = self.count("module_vardell_sys_stat")
        conn = self.c.connection()
        conn.putrequest("POST", "/collector")
        conn.putheader("Authorization", "Basic bW9uaXQ6c2VjcmV0")
        conn.putheader("Content-Length", "512001")
        conn.endheaders()
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (413, b"Body limit reached\n"))
        conn.close()
        self.assertTrue(wait_for(lambda: "content-length=512001" in self.c.log_text()))
        line = [l for l in self.c.log_lines() if "content-length=512001" in l][0]
        self.assertIn('level=ERROR msg="Dropping request that exceeds our content-length limit" content-length=512001',
                      line)
        self.assertEqual(self.count("module_vardell_sys_stat"), before)

    def test_exact_limit_and_chunked_bodies(self):
        padded = NO_EVENT + b" " * (512000 - len(NO_EVENT))
        self.assertEqual(self.post(padded)[0], 200)
        # Chunked, longer than the limit: what counts is whether the document ends inside it.
        chunks = lambda data: (data[i:i + 65536] for i in range(0, len(data), 65536))
        self.assertEqual(self.post(chunks(NO_EVENT + b" " * 600000), encode_chunked=True)[0], 200)
        late = b" " * 512000 + NO_EVENT.split(b"?>", 1)[1]
        status, _, body = self.post(chunks(NO_EVENT.split(b"?>", 1)[0] + b"?>" + late), encode_chunked=True)
        self.assertEqual((status, body), (500, b"Server error\n"))

    def test_empty_body_fails_with_warn_then_error(self):
        marker = len(self.c.log_lines())
        status, headers, body = self.post(b"")
        self.assertEqual((status, body), (500, b"Server error\n"))
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        lines = wait_for(lambda: [l for l in self.c.log_lines()[marker:] if "parse" in l])
        self.assertIn('level=WARN msg="Failed to parse a M/Monit request" error=', lines[0])
        self.assertIn('level=ERROR msg="Failed to parse M/Monit request" error=', lines[1])


class FailingMailTest(unittest.TestCase):
    def test_mail_failure_is_logged_and_everything_else_still_happens(self):
        with Collector(params={"mail_servers": "127.0.0.1:1,,bad:port:x"}, services=[(7, "nginx", "Web server")]) as c:
            status, _, body = c.request("POST", body=PROCESS_DOWN)
            self.assertEqual((status, body), (200, b""))
            self.assertEqual(c.db_rows("SELECT count(*) FROM module_vardell_service_event")[0][0], 1)
            self.assertEqual(c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0], 4)
            # The mail goes out after the answer; its first pass ends with one ERROR line.
            log = c.wait_log('level=ERROR msg="Failed to send service event mail message" error=')
            self.assertIn('level=ERROR msg="Failed to send service event mail message" error=', log)
            self.assertIn("invalid mail server address: missing port in address", log)
            self.assertEqual(log.count('msg="Sending an event alert"'), 3)
            self.assertEqual(c.request("GET", "/")[0], 200)


if __name__ == "__main__":
    unittest.main()
