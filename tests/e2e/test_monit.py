"""The real Monit agent posting to the real collector: samples, process and host events,
a disk event with sizes, and the alert mails at a real SMTP peer over STARTTLS; and the agent,
with its own default time limit, never failing a report while the relay does not answer."""
import os
import re
import signal
import subprocess
import time
import unittest

from harness import Collector, SmtpPeer, free_port, scratch_dir, tls_mail, wait_rows


def root_device():
    """The device mounted on /, as "dev/vda": the name of a filesystem check whose device key matches."""
    with open("/proc/self/mounts") as f:
        for line in f:
            dev, mnt = line.split()[:2]
            if mnt == "/" and dev.startswith("/"):
                return dev.lstrip("/")
    return "dev/root"


class MonitAgentTest(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir()
        self.pids = []
        self.monit = None
        self.c = None
        self.pidfile = os.path.join(self.dir, "worker.pid")
        self.worker = self.start_worker()
        self.disk = root_device()

    def start(self, mail_servers, env=None):
        """The collector, then the agent posting to it with Monit's default time limit (5 s)."""
        self.c = Collector(params={"mail_servers": mail_servers, "hostname": "web1", "email_to": "admin@example.test"},
                           services=[(1, "worker", "Worker process"), (2, "unreachable", "Unreachable host")],
                           env=env).start()
        monitrc = os.path.join(self.dir, "monitrc")
        with open(monitrc, "w") as f:
            f.write(f"""set daemon 1
set logfile {self.dir}/monit.log
set idfile {self.dir}/monit.id
set statefile {self.dir}/monit.state
set pidfile {self.dir}/monit.pid
set httpd port {free_port()} and use address 127.0.0.1
  allow 127.0.0.1
set ssl {{ selfsigned: allow }}
set mmonit https://monit:secret@127.0.0.1:{self.c.port}/collector

check system web1
check filesystem {self.disk} with path /
  if space usage > 0.1% then alert
check process worker with pidfile {self.pidfile}
check host unreachable with address 127.0.0.1
  if failed port {free_port()} with timeout 1 seconds then alert
""")
        os.chmod(monitrc, 0o600)
        self.monit = subprocess.Popen(["monit", "-c", monitrc, "-I"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def start_worker(self):
        p = subprocess.Popen(["sleep", "100000"])
        self.pids.append(p)
        with open(self.pidfile + ".tmp", "w") as f:
            f.write(f"{p.pid}\n")
        os.rename(self.pidfile + ".tmp", self.pidfile)
        return p

    def tearDown(self):
        for p in [self.monit] + self.pids:
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.c:
            self.c.cleanup()

    def wait_rows(self, sql):
        return wait_rows(self.c, sql)

    def test_agent_reports_end_to_end(self):
        mail = tls_mail(self.addCleanup)
        smtp = mail.smtp
        self.start(f"localhost:{smtp.port}", env=mail.env)
        self.wait_rows("SELECT value FROM module_vardell_sys_stat WHERE service_id IS NULL AND type='CPU_USAGE'")
        self.wait_rows("SELECT value FROM module_vardell_sys_stat WHERE service_id IS NULL AND type='MAINMEM_USAGE'")
        self.wait_rows("SELECT value FROM module_vardell_sys_stat WHERE service_id = 1 AND type='MAINMEM_USAGE'")
        disk = self.wait_rows("SELECT device, mount_point, fs_size, used_size FROM module_vardell_disk_event "
                              "WHERE name='RATE_EXCESS'")
        self.assertEqual(disk[0][:2], ("/" + self.disk, "/"))
        self.assertGreater(disk[0][2], 0)
        self.assertGreater(disk[0][3], 0)
        self.wait_rows("SELECT time FROM module_vardell_service_event WHERE service_id=2 AND name='NONWORK'")

        self.worker.kill()
        self.worker.wait()
        self.wait_rows("SELECT time FROM module_vardell_service_event WHERE service_id=1 AND name='NONWORK'")
        self.start_worker()
        self.wait_rows("SELECT time FROM module_vardell_service_event WHERE service_id=1 AND name='RECOVER_WORK'")

        want = {"Worker process on web1 is down", "Worker process on web1 has been started",
                "Unreachable host on web1 is down"}
        deadline = time.time() + 30
        while time.time() < deadline:
            mails = smtp.messages()
            subjects = {str(m["Subject"]) for m in mails}
            if want <= subjects and any(s.startswith("Disk space usage has reached") for s in subjects):
                break
            time.sleep(0.25)
        self.assertTrue(want <= subjects, subjects)
        self.assertTrue(any(s.startswith("Disk space usage has reached the threshold on") for s in subjects))
        self.assertTrue(all(m["X-TLS"] == "yes" and m["To"] == "admin@example.test" for m in mails))


    def test_a_relay_that_never_answers_fails_no_report_at_the_agent(self):
        relay = SmtpPeer(self.dir, "hang")
        self.addCleanup(relay.stop)
        self.start(f"127.0.0.1:{relay.port}")
        self.wait_rows("SELECT time FROM module_vardell_disk_event WHERE name='RATE_EXCESS'")
        self.wait_rows("SELECT time FROM module_vardell_service_event WHERE service_id=2 AND name='NONWORK'")
        self.worker.kill()
        self.worker.wait()
        self.wait_rows("SELECT time FROM module_vardell_service_event WHERE service_id=1 AND name='NONWORK'")
        self.start_worker()
        self.wait_rows("SELECT time FROM module_vardell_service_event WHERE service_id=1 AND name='RECOVER_WORK'")
        # Each event was stored once: the agent never took an answer for a failure and sent
        # the same event again.
        self.assertEqual(self.c.db_rows("SELECT count(*) FROM module_vardell_service_event WHERE service_id=1"),
                         [(2,)])
        with open(os.path.join(self.dir, "monit.log"), errors="replace") as f:
            agent_log = f.read()
        self.assertIn("M/Monit", agent_log)  # the agent's log speaks of its collector
        failures = [l for l in agent_log.splitlines() if re.search(r"M/Monit.*(cannot|error|failed)", l)]
        self.assertEqual(failures, [])
        # Every alert waits in the outbox for the relay.
        self.assertGreaterEqual(self.c.outbox_rows("SELECT count(*) FROM alert")[0][0], 3)


if __name__ == "__main__":
    unittest.main()
