"""The collector's metrics file served by Debian's prometheus-node-exporter (its textfile
collector, on a port of its own), as a fleet's Prometheus scrapes it, and checked by promtool.
nginx goes down and comes back; a scrape shows trelvik_service_up for nginx at 0 while it is down
and at 1 after, with the counts of reports and rows beside it.
"""
import os
import re
import signal
import subprocess
import time
import unittest
import urllib.request

from harness import Collector, MailCatcher, collector_env, free_port, process_event, scratch_dir, wait_for

SERVICES = [(7, "nginx", "Web server")]


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir()
        self.textfiles = os.path.join(self.dir, "node-exporter")
        os.makedirs(self.textfiles)
        os.chmod(self.dir, 0o755)
        self.relay = MailCatcher(self.dir)
        self.addCleanup(self.relay.stop)
        env = collector_env(TZ="UTC")
        self.file = os.path.join(self.textfiles, "trelvik.prom")
        params = {"mail_servers": f"127.0.0.1:{self.relay.port}", "hostname": "web1", "metrics_file": self.file}
        self.c = Collector(params=params, services=SERVICES, env=env)
        self.addCleanup(self.c.cleanup)
        self.c.start()
        self.port = free_port()
        self.exporter = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{self.port}", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={self.textfiles}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_exporter)

    def stop_exporter(self):
        self.exporter.kill()
        self.exporter.wait()
        self.exporter.stderr.close()

    def scrape(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=5) as r:
                return r.read().decode()
        except OSError:
            return ""

    def post(self, report):
        status, _, answer = self.c.request("POST", body=report)
        self.assertEqual((status, answer), (200, b""), self.c.log_text()[-3000:])

    def nginx_up(self):
        """The value node_exporter serves for nginx, or None."""
        m = re.search(r'^trelvik_service_up\{service="nginx",type="process"\} (\d)$', self.scrape(), re.M)
        return m.group(1) if m else None

    def test_node_exporter_serves_the_collectors_metrics(self):
        t = int(time.time())
        self.post(process_event(t, running=False))
        # Written every 15 s: the value the report left is there within one interval.
        self.assertEqual(wait_for(lambda: self.nginx_up() == "0", 40, 0.5), True, self.scrape()[-3000:])
        metrics = self.scrape()
        self.assertRegex(metrics, r'(?m)^trelvik_up 1$')
        self.assertRegex(metrics, r'(?m)^trelvik_open_incidents\{condition="down"\} 1$')
        self.assertRegex(metrics, r'(?m)^trelvik_reports_taken_total 1$')
        self.assertRegex(metrics, r'(?m)^trelvik_rows_stored_total\{table="service_event"\} 1$')
        self.assertRegex(metrics, r'(?m)^node_textfile_scrape_error 0$')
        self.post(process_event(t + 30, running=True))
        self.assertEqual(wait_for(lambda: self.nginx_up() == "1", 40, 0.5), True, self.scrape()[-3000:])
        self.assertRegex(self.scrape(), r'(?m)^trelvik_open_incidents\{condition="down"\} 0$')
        self.assertRegex(self.scrape(), r'(?m)^trelvik_mails_sent_total\{server="127\.0\.0\.1:\d+"\} [12]$')

        r = subprocess.run(["promtool", "check", "metrics"], stdin=open(self.file, "rb"), capture_output=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(oct(os.stat(self.file).st_mode & 0o777), "0o644")

        # At a stop the file stays, saying the collector is no longer up.
        self.c.stop(signal.SIGTERM)
        with open(self.file) as f:
            self.assertRegex(f.read(), r'(?m)^trelvik_up 0$')


if __name__ == "__main__":
    unittest.main()
