"""The fleet's Alertmanager away for two minutes (a maintenance): the collector's mail goes out as
usual meanwhile, and the incident appears once Alertmanager is back. A file of its own, so that
its wait runs beside test_alertmanager.py's.
"""
import time
import unittest

from harness import (Alertmanager, Collector, MailCatcher, collector_env, free_port, process_event, scratch_dir,
                     wait_for)

SERVICES = [(7, "nginx", "Web server")]


class AlertmanagerAwayTest(unittest.TestCase):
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

    def test_mail_goes_out_while_alertmanager_is_away_and_the_incident_appears_once_it_is_back(self):
        port = free_port()
        c = self.collector(port)
        self.post(c, process_event(int(time.time()), running=False))
        self.assertEqual([str(m["Subject"]) for m in self.relay.messages(1)], ["Web server on web1 is down"])
        c.wait_log('msg="Failed to post alerts to Alertmanager"')
        time.sleep(120)  # away for two minutes; the collector backs off meanwhile
        am = Alertmanager(scratch_dir(), port)
        self.addCleanup(am.stop)
        alert = wait_for(am.nginx, 90, 0.5)
        self.assertIsNotNone(alert, c.log_text()[-3000:])
        self.assertIn('msg="Alertmanager takes alerts again"', c.log_text())




if __name__ == "__main__":
    unittest.main()
