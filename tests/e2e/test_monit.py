"""The real Monit agent posting to the real collector: samples, process and host events,
a disk event with sizes, and the alert mails at a real SMTP peer over STARTTLS."""
import os
import signal
import subprocess
import time
import unittest

from harness import Collector, free_port, tls_mail, wait_rows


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
        mail = tls_mail(self.addCleanup)
        self.dir, self.smtp, env = mail.dir, mail.smtp, mail.env
        self.pids = []
        self.c = Collector(params={"mail_servers": f"localhost:{self.smtp.port}", "hostname": "web1",
                                   "email_to": "admin@example.test"},
                           services=[(1, "worker", "Worker process"), (2, "unreachable", "Unreachable host")],
                           env=env).start()
        self.pidfile = os.path.join(self.dir, "worker.pid")
        self.worker = self.start_worker()
        self.disk = root_device()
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
set mmonit https://monit:secret@127.0.0.1:{self.c.port}/collector with timeout 30 seconds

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
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.c.cleanup()

    def test_agent_reports_end_to_end(self):
        wait_rows(self.c, "SELECT value FROM module_vardell_sys_stat WHERE service_id IS NULL AND type='CPU_USAGE'")
        wait_rows(self.c, "SELECT value FROM module_vardell_sys_stat WHERE service_id IS NULL AND type='MAINMEM_USAGE'")
        wait_rows(self.c, "SELECT value FROM module_vardell_sys_stat WHERE service_id = 1 AND type='MAINMEM_USAGE'")
        disk = wait_rows(self.c, "SELECT device, mount_point, fs_size, used_size FROM module_vardell_disk_event "
                              "WHERE name='RATE_EXCESS'")
        self.assertEqual(disk[0][:2], ("/" + self.disk, "/"))
        self.assertGreater(disk[0][2], 0)
        self.assertGreater(disk[0][3], 0)
        wait_rows(self.c, "SELECT time FROM module_vardell_service_event WHERE service_id=2 AND name='NONWORK'")

        self.worker.kill()
        self.worker.wait()
        wait_rows(self.c, "SELECT time FROM module_vardell_service_event WHERE service_id=1 AND name='NONWORK'")
        self.start_worker()
        wait_rows(self.c, "SELECT time FROM module_vardell_service_event WHERE service_id=1 AND name='RECOVER_WORK'")

        want = {"Worker process on web1 is down", "Worker process on web1 has been started",
                "Unreachable host on web1 is down"}
        deadline = time.time() + 30
        while time.time() < deadline:
            mails = self.smtp.messages()
            subjects = {str(m["Subject"]) for m in mails}
            if want <= subjects and any(s.startswith("Disk space usage has reached") for s in subjects):
                break
            time.sleep(0.25)
        self.assertTrue(want <= subjects, subjects)
        self.assertTrue(any(s.startswith("Disk space usage has reached the threshold on") for s in subjects))
        self.assertTrue(all(m["X-TLS"] == "yes" and m["To"] == "admin@example.test" for m in mails))


if __name__ == "__main__":
    unittest.main()
