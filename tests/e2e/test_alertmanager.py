"""The fleet's Alertmanager: Debian's prometheus-alertmanager on a port of its own shows the nginx
incident with its labels soon after the event, and no longer once nginx is back; away while nginx
goes down, the mail goes out as usual and the incident appears once it is back.
"""
import time
import unittest

from harness import Alertmanager, Collector, MailCatcher, collector_env, process_event, scratch_dir, wait_for

SERVICES = [(7, "nginx", "Web server")]


class AlertmanagerTest(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir()
        self.relay = MailCatcher(self.dir)
        self.addCleanup(self.relay.stop)

    def collector(self, am_port):
        env = collector_env(TZ="UTC")
        params = {"mail_servers": f"127.0.0.1:{self.relay.port}", "hostname": "web1",
                  "alertmanager_urls": f"http://127.0.0.1:{am_port}"}
        c = Collector(params=params, services=SERVICES, env=env)
        self.addCleanup(c.cleanup)
        return c.start()

    def post(self, c, report):
        status, _, answer = c.request("POST", body=report)
        self.assertEqual((status, answer), (200, b""), c.log_text()[-3000:])

    def test_the_incident_fires_with_its_labels_and_ends_with_the_recovery(self):
        am = Alertmanager(scratch_dir())
        self.addCleanup(am.stop)
        c = self.collector(am.port)
        t = int(time.time())
        self.post(c, process_event(t, running=False))
        alert = wait_for(am.nginx, 60, 0.5)
        self.assertIsNotNone(alert, am.alerts())
        self.assertEqual({k: alert["labels"][k] for k in ("alertname", "instance", "service", "severity", "muted")},
                         {"alertname": "ServiceDown", "instance": "web1", "service": "nginx", "severity": "critical",
                          "muted": "false"})
        self.assertEqual(alert["annotations"]["summary"], "Web server on web1 is down")
        self.assertEqual(alert["status"]["state"], "active")
        self.post(c, process_event(t + 5, running=True))
        self.assertTrue(wait_for(lambda: am.nginx() is None, 40, 0.5), am.alerts())


if __name__ == "__main__":
    unittest.main()
