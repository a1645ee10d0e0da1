"""The fleet's Alertmanager away for two minutes (a maintenance): the collector's mail goes out as
usual meanwhile, and the incident appears once Alertmanager is back. A file of its own, so that
its wait runs beside test_alertmanager.py's.
"""
import time
import unittest

import test_alertmanager as fleet
from harness import free_port, process_event, scratch_dir
from test_alertmanager import Alertmanager, wait_for


class AlertmanagerAwayTest(fleet.AlertmanagerTest):
    # Only the case below: the others are test_alertmanager.py's.
    test_the_incident_fires_with_its_labels_and_ends_with_the_recovery = None

    def test_mail_goes_out_while_alertmanager_is_away_and_the_incident_appears_once_it_is_back(self):
        port = free_port()
        c = self.collector(port)
        self.post(c, process_event(int(time.time()), running=False))
        self.assertEqual([str(m["Subject"]) for m in self.relay.messages(1)], ["Web server on web1 is down"])
        c.wait_log('msg="Failed to post alerts to Alertmanager"')
        time.sleep(120)  # away for two minutes; the collector backs off meanwhile
        am = Alertmanager(scratch_dir(), port)
        self.addCleanup(am.stop)
        alert = wait_for(am.nginx, 90, "the incident")
        self.assertIsNotNone(alert, c.log_text()[-3000:])
        self.assertIn('msg="Alertmanager takes alerts again"', c.log_text())




if __name__ == "__main__":
    unittest.main()
