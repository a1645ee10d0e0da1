"""The real Monit agent posting to the real collector: samples, process and host events,
a disk event with sizes, and the alert mails at a real SMTP peer over STARTTLS; the agent,
with its own default time limit, never failing a report while the relay does not answer; and
the agent restarted through three outages, each mailed once, with the statuses it really sets."""
import collections
import http.client
import http.server
import os
import re
import signal
import ssl
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from harness import (Collector, SmtpPeer, free_port, insecure_context, make_cert, scratch_dir, tls_mail, wait_for,
                     wait_rows)


def root_device():
    """The device mounted on /, as "dev/vda": the name of a filesystem check whose device key matches."""
    with open("/proc/self/mounts") as f:
        for line in f:
            dev, mnt = line.split()[:2]
            if mnt == "/" and dev.startswith("/"):
                return dev.lstrip("/")
    return "dev/root"


Post = collections.namedtuple("Post", "incarnation statuses event")
Status = collections.namedtuple("Status", "name type status monitor")
Event = collections.namedtuple("Event", "service type id state collected")


def read_post(body):
    """What one of the agent's posts says: its run (incarnation), each service's status and its event."""
    root = ET.fromstring(body)
    statuses = [Status(s.get("name"), int(s.findtext("type")), int(s.findtext("status")), int(s.findtext("monitor")))
                for s in root.find("services")]
    e = root.find("event")
    event = None if e is None else Event(e.findtext("service"), int(e.findtext("type")), int(e.findtext("id")),
                                         int(e.findtext("state")),
                                         (int(e.findtext("collected_sec")), int(e.findtext("collected_usec"))))
    return Post(root.get("incarnation"), statuses, event)


class Tap:
    """Stands between the agent and the collector over TLS: hands each post on and keeps what
    the agent sent. After lose_answer(test), it keeps the collector's answer to the next post whose
    event passes the test from the agent until the agent has given up on it, as a connection lost
    on the way back would; the agent's event queue then sends that event again."""

    def __init__(self, folder, collector_port):
        tap = self
        self.posts = []
        self.lock = threading.Lock()
        self.losing = None  # the test of lose_answer(), until a post has passed it
        self.lost = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                post = read_post(body)
                with tap.lock:
                    tap.posts.append(post)
                    lose = tap.losing is not None and post.event is not None and tap.losing(post.event)
                    if lose:
                        tap.losing = None
                conn = http.client.HTTPSConnection("127.0.0.1", collector_port, context=insecure_context(), timeout=30)
                conn.request("POST", self.path, body=body, headers={
                    k: self.headers[k] for k in ("Authorization", "Content-Type") if k in self.headers})
                answer = conn.getresponse()
                data = answer.read()
                conn.close()
                if lose:
                    self.close_connection = True
                    self.connection.settimeout(30)
                    try:
                        self.connection.recv(1)  # until the agent hangs up
                    except OSError:
                        pass
                    tap.lost.set()
                    return
                self.send_response(answer.status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        cert_dir = os.path.join(folder, "tap")
        os.makedirs(cert_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(make_cert(cert_dir))
        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def lose_answer(self, which):
        with self.lock:
            self.losing = which

    def sent(self):
        with self.lock:
            return list(self.posts)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class MonitAgentTest(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir()
        self.pids = []
        self.monit = None
        self.c = None
        self.pidfile = os.path.join(self.dir, "worker.pid")
        self.worker = self.start_worker()
        self.disk = root_device()
        self.agent_port = free_port()
        self.dead_port = free_port()  # the host check's port, which nothing listens on

    def start_collector(self, mail_servers, env=None):
        self.c = Collector(params={"mail_servers": mail_servers, "hostname": "web1", "email_to": "admin@example.test"},
                           services=[(1, "worker", "Worker process"), (2, "unreachable", "Unreachable host")],
                           env=env).start()

    def start(self, mail_servers, env=None):
        """The collector, then the agent posting to it with Monit's default time limit (5 s)."""
        self.start_collector(mail_servers, env)
        self.write_monitrc()
        self.start_agent()

    def write_monitrc(self, usage_limit="0.1", collector_port=None, post_timeout=None):
        """The agent's control file, its disk over its threshold while / holds more than usage_limit per cent.
        collector_port: where it posts (the collector's own unless told); post_timeout: its time
        limit for a post instead of its default, and an event queue that keeps an event whose
        post failed and sends it again."""
        self.monitrc = os.path.join(self.dir, "monitrc")
        mmonit = f"https://monit:secret@127.0.0.1:{collector_port or self.c.port}/collector"
        if post_timeout is not None:
            mmonit += f" timeout {post_timeout} seconds\nset eventqueue basedir {self.dir}/events slots 100"
        with open(self.monitrc, "w") as f:
            f.write(f"""set daemon 1
set logfile {self.dir}/monit.log
set idfile {self.dir}/monit.id
set statefile {self.dir}/monit.state
set pidfile {self.dir}/monit.pid
set httpd port {self.agent_port} and use address 127.0.0.1
  allow 127.0.0.1
set ssl {{ selfsigned: allow }}
set mmonit {mmonit}

check system web1
check filesystem {self.disk} with path /
  if space usage > {usage_limit}% then alert
check process worker with pidfile {self.pidfile}
check host unreachable with address 127.0.0.1
  if failed port {self.dead_port} with timeout 1 seconds then alert
""")
        os.chmod(self.monitrc, 0o600)

    def start_agent(self):
        self.monit = subprocess.Popen(["monit", "-c", self.monitrc, "-I"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def restart_agent(self):
        """As `systemctl restart monit` does: the agent stopped, then started with the same files."""
        self.monit.send_signal(signal.SIGTERM)
        self.monit.wait(timeout=30)
        self.start_agent()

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

    def test_an_agent_restarted_through_outages_mails_each_outage_once(self):
        """The worker down, the host unreachable and the disk over its threshold, the agent restarted
        twice meanwhile (each run announces every outage anew) and the disk freed across the second
        restart (which no run announces): one mail for each outage and each recovery, the freeing
        found from the status, every event the agent sent stored once and its one replay not."""
        mail = tls_mail(self.addCleanup)
        smtp = mail.smtp
        self.start_collector(f"localhost:{smtp.port}", env=mail.env)
        tap = Tap(self.dir, self.c.port)
        self.addCleanup(tap.stop)
        agent = {"collector_port": tap.port, "post_timeout": 1}
        self.write_monitrc(**agent)
        self.start_agent()

        def wait_count(table, where, n):
            sql = f"SELECT count(*) FROM {table} WHERE {where}"
            if not wait_for(lambda: self.c.db_rows(sql)[0][0] >= n, timeout=60, interval=0.1):
                self.fail(f"fewer than {n} rows for {sql}\nlog:\n{self.c.log_text()[-3000:]}")

        service, disk = "module_vardell_service_event", "module_vardell_disk_event"
        wait_count(disk, "name='RATE_EXCESS'", 1)
        wait_count(service, "service_id=2 AND name='NONWORK'", 1)
        # The worker's down event taken by the collector, its answer lost: the agent sends it again.
        tap.lose_answer(lambda e: e.service == "worker" and e.state == 1)
        self.worker.kill()
        self.worker.wait()
        self.assertTrue(tap.lost.wait(30), "the agent never posted the worker's down event")
        self.assertIn("Dropped a replayed event", self.c.wait_log("Dropped a replayed event", timeout=30))

        self.restart_agent()
        wait_count(service, "service_id=1 AND name='NONWORK'", 2)
        wait_count(service, "service_id=2 AND name='NONWORK'", 2)
        wait_count(disk, "name='RATE_EXCESS'", 2)
        # The disk under its threshold from the next run on: that run says nothing of it but its status.
        self.write_monitrc(usage_limit="99.9", **agent)
        self.restart_agent()
        wait_count(service, "service_id=1 AND name='NONWORK'", 3)
        wait_count(service, "service_id=2 AND name='NONWORK'", 3)
        wait_count(disk, "name='BACK_TO_NORMAL'", 1)
        self.start_worker()
        wait_count(service, "service_id=1 AND name='RECOVER_WORK'", 1)

        want = collections.Counter({"Worker process on web1 is down": 1, "Unreachable host on web1 is down": 1,
                                    "Disk space usage has reached the threshold on / mount point on web1": 1,
                                    "Disk space has been freed up on mount point / on web1": 1,
                                    "Worker process on web1 has been started": 1})
        delivered = lambda: (len(smtp.messages()) >= sum(want.values())
                             and self.c.outbox_rows("SELECT count(*) FROM alert") == [(0,)])
        wait_for(delivered, timeout=30, interval=0.1)
        self.assertEqual(collections.Counter(str(m["Subject"]) for m in smtp.messages()), want)
        found = [l for l in self.c.log_lines() if "Found a change from the status" in l]
        self.assertEqual(len(found), 1, found)
        self.assertIn("BACK_TO_NORMAL", found[0])

        # Each event the agent sent has its row, a replay none.
        posts = tap.sent()
        sent = [p.event for p in posts if p.event is not None and p.event.type != 5]  # 5: the agent itself
        repeated = [e for e, n in collections.Counter(sent).items() if n > 1]
        self.assertEqual([(e.service, e.state) for e in repeated], [("worker", 1)])
        tally = collections.Counter((e.service, e.id, e.state) for e in set(sent))
        rows = lambda sql: self.c.db_rows(f"SELECT count(*) FROM {sql}")[0][0]
        self.assertEqual(rows(f"{service} WHERE service_id=1 AND name='NONWORK'"), tally["worker", 512, 1])
        self.assertEqual(rows(f"{service} WHERE service_id=1 AND name='RECOVER_WORK'"), tally["worker", 512, 0])
        self.assertEqual(rows(f"{service} WHERE service_id=2 AND name='NONWORK'"), tally["unreachable", 32, 1])
        self.assertEqual(rows(f"{service}"), tally["worker", 512, 1] + tally["worker", 512, 0]
                         + tally["unreachable", 32, 1])
        self.assertEqual(rows(f"{disk} WHERE name='RATE_EXCESS'"), tally[self.disk, 2, 1])
        self.assertEqual(tally[self.disk, 2, 0], 0)  # the freeing: never an event, one row all the same
        self.assertEqual(rows(f"{disk}"), tally[self.disk, 2, 1] + 1)
        # Every run announced the outages it found: three runs, the disk over its threshold in two.
        self.assertEqual(len({p.incarnation for p in posts}), 3)
        self.assertGreaterEqual(tally["worker", 512, 1], 3)
        self.assertGreaterEqual(tally["unreachable", 32, 1], 3)
        self.assertGreaterEqual(tally[self.disk, 2, 1], 2)

        # The statuses as the agent set them, each of bits the collector reads (collector/alerting.cpp):
        # 512 (no such process), 32 (the connection failed) of a host (type 4), 2 (a resource limit)
        # of a filesystem, 0 when well; and a run's first reports say "well" while it initialises
        # (monitor 2), which the collector must not take for a recovery.
        statuses = {s for p in posts for s in p.statuses if s.type != 5}
        for s in statuses:
            read = 2 | 512 | 2048 if s.type == 0 else 4 | 32 | 512 | 2048
            self.assertEqual(s.status & ~read, 0, s)
        for s in [Status("worker", 3, 512, 1), Status("worker", 3, 0, 1), Status("unreachable", 4, 32, 1),
                  Status(self.disk, 0, 2, 1), Status(self.disk, 0, 0, 1), Status("worker", 3, 0, 2),
                  Status("unreachable", 4, 0, 2)]:
            self.assertIn(s, statuses)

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
