"""The panel reinstalls its module while the collector runs: the database file is replaced by
a fresh one, or deleted and only later made again. Rows follow the file at the path; the
collector never makes one itself."""
import os
import sqlite3
import unittest

from harness import DB_PATH, NO_EVENT as REPORT  # a report without an event: four samples, no mail
from harness import Collector, make_db
SAMPLES = [(1765700100, "CPU_USAGE", 3.75, None), (1765700100, "MAINMEM_USAGE", 2520000.0, None),
           (1765700101, "CPU_USAGE", 25.0, 7), (1765700101, "MAINMEM_USAGE", 10240.0, 7)]
SAMPLE_ROWS = "SELECT time, type, value, service_id FROM module_vardell_sys_stat ORDER BY id"
SERVICES = [(7, "nginx", "Web server")]

REOPENED = f'level=INFO msg="Reopened the module database" path={DB_PATH}'
LOST = f'level=ERROR msg="Failed to store sysstat event" error="the database file {DB_PATH} is missing"'


def rows(path):
    """The samples in a database file other than the one at the collector's path."""
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return conn.execute(SAMPLE_ROWS).fetchall()
    finally:
        conn.close()


class ModuleReinstallTest(unittest.TestCase):
    def setUp(self):
        self.c = Collector(services=SERVICES).start()
        self.addCleanup(self.c.cleanup)

    def post_report(self):
        status, _, body = self.c.request("POST", body=REPORT)
        self.assertEqual((status, body), (200, b""))

    def new_lines(self, marker):
        """The log lines after the first `marker` ones, without their time field."""
        return [line.split(" ", 1)[1] for line in self.c.log_lines()[marker:]]

    def put_new_file(self):
        """The module's way: a complete file made next to the old one, renamed into place."""
        fresh = os.path.join(self.c.db_dir, "vardell.sqlite3.new")
        make_db(fresh, self.c.params, SERVICES)
        os.rename(fresh, self.c.db_file)

    def test_file_replaced_while_running(self):
        self.post_report()
        # The old file stays reachable under a second name, to see what it gets afterwards.
        old = os.path.join(self.c.dir, "old.sqlite3")
        os.link(self.c.db_file, old)
        marker = len(self.c.log_lines())

        self.put_new_file()
        self.post_report()
        self.post_report()

        self.assertEqual(self.c.db_rows(SAMPLE_ROWS), SAMPLES + SAMPLES)
        self.assertEqual(rows(old), SAMPLES)
        self.assertEqual(self.new_lines(marker), [REOPENED])

    def test_file_deleted_then_put_back(self):
        self.post_report()
        os.unlink(self.c.db_file)
        marker = len(self.c.log_lines())

        # Every sample of a report is lost while there is no file, and none is made.
        self.post_report()
        self.assertEqual(self.new_lines(marker), [LOST] * len(SAMPLES))
        self.assertEqual(os.listdir(self.c.db_dir), [])
        marker = len(self.c.log_lines())

        self.put_new_file()
        self.post_report()
        self.assertEqual(self.c.db_rows(SAMPLE_ROWS), SAMPLES)
        self.assertEqual(self.new_lines(marker), [REOPENED])


if __name__ == "__main__":
    unittest.main()
