"""Command line and start-up of the real binary: messages, exit statuses, fatal paths."""
import os
import re
import socket
import subprocess
import unittest

from harness import BIN, DB_PATH, Collector, scratch_dir

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "option_listing.txt"),
          encoding="utf-8") as listing:
    LISTING = listing.read()
LOG_LINE = re.compile(r'^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) msg=')


def run(args):
    p = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=20)
    return p.returncode, p.stdout, p.stderr


class CommandLineTest(unittest.TestCase):
    def test_missing_log_or_cert_shows_listing_only_and_creates_nothing(self):
        d = scratch_dir()
        log = os.path.join(d, "x.log")
        for args in ([], ["-log", log], ["-cert", "c.pem"], ["-log", log, "-cert="], ["-log=", "-cert", "c"]):
            code, out, err = run(args)
            self.assertEqual((code, out, err), (1, "", LISTING), args)
        self.assertFalse(os.path.exists(log))

    def test_help_and_errors(self):
        self.assertEqual(run(["-help"]), (0, "", f"Usage of {BIN}:\n" + LISTING))
        self.assertEqual(run(["--h"]), (0, "", f"Usage of {BIN}:\n" + LISTING))
        self.assertEqual(run(["-x"]), (2, "", f"flag provided but not defined: -x\nUsage of {BIN}:\n" + LISTING))
        self.assertEqual(run(["-log"]), (2, "", f"flag needs an argument: -log\nUsage of {BIN}:\n" + LISTING))
        code, _, err = run(["-debug=maybe"])
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith('invalid boolean value "maybe" for -debug: parse error\n'))

    def test_log_directory_missing_goes_to_stderr_with_date(self):
        d = scratch_dir()
        log = os.path.join(d, "no", "such", "x.log")
        code, out, err = run(["-log", log, "-cert", "c.pem"])
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to open file '" + re.escape(log) +
                         r"' for logging: open " + re.escape(log) + r": No such file or directory\n$")


class StartupFailureTest(unittest.TestCase):
    def expect_fatal(self, collector, message_prefix):
        try:
            code = collector.run_to_exit()
            self.assertEqual(code, 1, collector.log_text())
            last = collector.log_lines()[-1]
            self.assertRegex(last, LOG_LINE)
            self.assertIn(" level=INFO msg=", last)
            self.assertIn(message_prefix, last)
            return last
        finally:
            collector.cleanup()

    # Start-ups that end with status 1: what the collector is given, and what its last log
    # line says (at the end of the line where `whole` is set).
    FATAL = [
        ("port missing", dict(params={"trelvik_port": None}),
         "msg=\"Cannot start server: 'trelvik_port' does not exist in the database\"", True),
        ("database without tables", dict(schema=False),
         'msg="Failed to fetch data from the SQLite database: SQL logic error: no such table: module_vardell_param (1)"',
         False),
        ("port empty", dict(params={"trelvik_port": ""}),
         "msg=\"Cannot start server: 'trelvik_port' is empty in the database\"", True),
        ("null value", dict(params={"hostname": None, "email_to": None, "x": None}, services=[(1, None, "l")]),
         "Failed to fetch services from the SQLite database: sql: Scan error on column index 1", False),
        ("certificate missing", dict(cert=False), "Failed to bind to the '127.0.0.1:", False),
    ]

    def test_fatal_start_ups(self):
        for name, collector_args, message, whole in self.FATAL:
            with self.subTest(name):
                last = self.expect_fatal(Collector(**collector_args), message)
                if whole:
                    self.assertTrue(last.endswith(message), last)

    def test_missing_database_or_folder_is_named_and_never_made(self):
        # The database is the module's, in the panel's folder: a missing file (or folder) is
        # named in the last line, and nothing is made there.
        for name, remove_folder, tail in (("file", False, ""),
                                          ("folder", True, f": no folder {os.path.dirname(DB_PATH)}")):
            with self.subTest(name):
                c = Collector(db=False)
                try:
                    if remove_folder:
                        os.rmdir(c.db_dir)
                    self.assertEqual(c.run_to_exit(), 1, c.log_text())
                    self.assertTrue(c.log_lines()[-1].endswith(
                        f'level=INFO msg="Failed to fetch data from the SQLite database: the database file {DB_PATH} '
                        f'is missing{tail}"'), c.log_text())
                    if not remove_folder:
                        self.assertEqual(os.listdir(c.db_dir), [])
                finally:
                    c.cleanup()

    def test_port_in_use(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            last = self.expect_fatal(Collector(port=port), f"Failed to bind to the '127.0.0.1:{port}': ")
            self.assertIn("address already in use", last.lower())

    def test_a_second_collector_on_the_same_state_fails_its_start(self):
        first = Collector()
        self.addCleanup(first.cleanup)
        first.start()
        second = Collector(state=first.state)
        self.addCleanup(second.cleanup)
        self.expect_fatal(second, "Another collector holds /var/lib/trelvik/collector.lock")
        self.assertEqual(first.request("GET", "/")[0], 200, "the first runs on")

    def test_certificate_without_key(self):
        c = Collector()
        with open(c.cert) as f:
            only_cert = f.read().split("-----BEGIN PRIVATE KEY-----")[0]
        with open(c.cert, "w") as f:
            f.write(only_cert)
        self.expect_fatal(c, "Failed to bind to the '127.0.0.1:")


class LogFileTest(unittest.TestCase):
    def test_log_is_appended_owner_only_and_mirrored_on_stdout(self):
        c = Collector(debug=True, settings_output="de-DE\n")
        with open(c.log, "w") as f:
            f.write("earlier line\n")
        os.chmod(c.log, 0o600)
        try:
            c.start()
            c.request("GET", "/")
            c.stop()
            text = c.log_text()
            self.assertTrue(text.startswith("earlier line\n"))
            self.assertIn("level=DEBUG msg=\"Locale detected and will be initialized\" locale=de_DE", text)
            with open(c.stdout) as f:
                self.assertEqual(f.read(), text[len("earlier line\n"):])
        finally:
            c.cleanup()

    def test_a_healthy_start_says_where_it_listens(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(trelvik VERSION (\S+)", f.read()).group(1)
        with Collector() as c:
            c.wait_log('msg="Listening for reports"')
            lines = [l for l in c.log_lines() if 'msg="Listening for reports"' in l]
            self.assertEqual(len(lines), 1, c.log_text())
            self.assertTrue(lines[0].endswith(f' level=INFO msg="Listening for reports" address=127.0.0.1:{c.port} '
                                              f'version={version} alerts_waiting=0'), lines[0])

    def test_new_log_file_mode_and_no_debug_without_flag(self):
        c = Collector(settings_output="de-DE\n")
        try:
            c.start()
            c.stop()
            self.assertEqual(os.stat(c.log).st_mode & 0o777, 0o600)
            self.assertNotIn("level=DEBUG", c.log_text())
        finally:
            c.cleanup()


if __name__ == "__main__":
    unittest.main()
