"""Thousands of reports from many agents at once, each on a new TLS connection as the Monit
agent sends them, while another process keeps taking short read locks on the database:
every report is answered 200, every row lands exactly once, every alert is mailed, and
the collector's memory stays bounded. Then the same against SMTP peers that fail.
"""
import collections
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import Collector, SmtpPeer, basic, free_port, insecure_context, read, scratch_dir, tls_mail, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = read(os.path.join(HERE, "data", "report_events.xml"), "rb")
BASE = 1800000000  # report i's services are collected at BASE + 60*i (+0, +1, +2)
CLIENTS = 32
# A leak or blow-up check, not a benchmark. Sanitizer builds keep shadow memory and a
# quarantine of freed blocks, so their bound is wider.
RSS_LIMIT_KIB = (1024 if os.environ.get("TRELVIK_SANITIZE") else 200) * 1024
DISK_SUBJECT = "Disk space usage has reached the threshold on <mount_point> mount point on web1"
SERVICE_SUBJECT = "Web server on web1 is down"

SERVICE_EVENT = (b"<event><collected_sec>%d</collected_sec><collected_usec>0</collected_usec><service>nginx-%d</service>"
                 b"<type>3</type><id>512</id><state>1</state><action>1</action>"
                 b"<message>process is not running</message></event>")

# Another reader of the module database: the panel's pages, say. It takes the shared lock
# as soon as it can and holds it for 50-200 ms, every 200-400 ms, so the collector's
# inserts keep meeting a busy database and must wait for it (SQLite's own busy handler,
# as a plain sqlite3 client would use it, lets a steady writer starve the reader).
LOCK_HOLDER = r"""
import random, signal, sqlite3, sys, time
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
conn = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
rounds = 0
while not stop:
    try:
        conn.execute("BEGIN")
        conn.execute("SELECT count(*) FROM module_vardell_sys_stat").fetchone()
    except sqlite3.OperationalError:  # the collector is writing: try again at once
        conn.execute("ROLLBACK") if conn.in_transaction else None
        time.sleep(0.001)
        continue
    time.sleep(random.uniform(0.05, 0.2))
    conn.execute("COMMIT")
    rounds += 1
    time.sleep(random.uniform(0.2, 0.4))
print(rounds, flush=True)
"""


def when(i):
    return BASE + 60 * i


def service_id(i):
    """The module's id of the process whose event report i carries (agent name nginx-i)."""
    return 10000 + i


def make_report(i, kind):
    """Report i: samples at when(i) (system) and when(i)+1 (nginx); an event at when(i)+2.

    A disk event's inode count is 100000+i, which its row and its mail both show. Each event is
    about a service or disk of its own (nginx-i, dev/load-i), so that each opens an incident and
    is mailed; the statuses agree with the events, so that nothing is found from them.
    """
    t = when(i)
    doc = (TEMPLATE.replace(b"<collected_sec>1765700100<", b"<collected_sec>%d<" % t)
           .replace(b"<collected_sec>1765700101<", b"<collected_sec>%d<" % (t + 1))
           .replace(b"<collected_sec>1765700102<", b"<collected_sec>%d<" % (t + 2))
           .replace(b"<usage>100</usage>", b"<usage>%d</usage>" % (100000 + i)))
    event = re.search(rb"<event>.*</event>", doc).group(0)
    if kind == "disk":
        return doc.replace(b"dev/sda1", b"dev/load-%d" % i)
    doc = re.sub(rb'(<service name="dev/sda1">.*?<status>)2(</status>)', rb"\g<1>0\g<2>", doc, count=1, flags=re.S)
    if kind is None:
        return doc.replace(event, b"")
    return doc.replace(event, SERVICE_EVENT % (t + 2, i))


class Sampler(threading.Thread):
    """Reads the collector's resident size every 100 ms; keeps the largest."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.samples = pid, 0, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                status = read(f"/proc/{self.pid}/status")
            except OSError:
                return
            kib = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
            self.peak, self.samples = max(self.peak, kib), self.samples + 1
            self.done.wait(0.1)


def post_all(collector, reports, clients=CLIENTS, timeout=90):
    """Posts every report on its own TLS connection from `clients` threads at once.

    Reports go out in list order; gives {index: (status, body) or the exception}.
    """
    ctx = insecure_context()
    auth = basic("monit", "secret")
    todo = collections.deque(enumerate(reports))
    lock = threading.Lock()
    results = {}

    def client():
        while True:
            with lock:
                if not todo:
                    return
                i, body = todo.popleft()
            try:
                conn = http.client.HTTPSConnection("127.0.0.1", collector.port, context=ctx, timeout=timeout)
                try:
                    conn.request("POST", "/collector", body=body,
                                 headers={"Content-Type": "text/xml", "Authorization": auth, "Pragma": "no-cache",
                                          "User-Agent": "Monit/5.33.0"})
                    resp = conn.getresponse()
                    results[i] = (resp.status, resp.read())
                finally:
                    conn.close()
            except Exception as e:  # whatever it is, it is a finding
                results[i] = e

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class LoadRun:
    """One collector, a lock holder on its database, a memory sampler, and the reports."""

    def __init__(self, test, mail_servers, kinds, env=None):
        self.kinds = kinds
        # The database on a tmpfs: what is under test is the collector, not how fast the
        # disk of a busy build machine syncs thousands of one-row transactions.
        db_dir = tempfile.mkdtemp(prefix="trelvik-load-", dir="/dev/shm")
        test.addCleanup(shutil.rmtree, db_dir, True)
        # Every alert is mailed on its own here: no burst limit.
        services = [(7, "nginx", "Web server")] + [(service_id(i), f"nginx-{i}", "Web server")
                                                   for i, k in enumerate(kinds) if k == "service"]
        self.c = Collector(params={"mail_servers": mail_servers, "hostname": "web1", "email_from": "vardell@web1",
                                   "email_to": "admin@example.test", "alert_burst_mails": "0"},
                           services=services, env=env,
                           binds={"/var/lib/dpkg/lock": self._no_dpkg()}, db_dir=db_dir)
        test.addCleanup(self.c.cleanup)
        self.c.start()
        with open(f"/proc/{self.c.proc.pid}/comm") as f:
            test.assertEqual(f.read().strip(), "trelvik")
        reports = [make_report(i, k) for i, k in enumerate(kinds)]
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, self.c.db_file], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        test.addCleanup(lambda: holder.poll() is None and holder.kill())
        sampler = Sampler(self.c.proc.pid)
        sampler.start()
        started = time.time()
        self.results = post_all(self.c, reports)
        self.seconds = time.time() - started
        sampler.done.set()
        sampler.join()
        holder.send_signal(signal.SIGTERM)
        out, err = holder.communicate(timeout=30)
        test.assertEqual(holder.returncode, 0, err)
        self.lock_rounds = int(out)
        self.peak_kib, self.rss_samples = sampler.peak, sampler.samples

    @staticmethod
    def _no_dpkg():
        # The host's package manager at work would make the collector ignore events.
        path = os.path.join(scratch_dir(), "dpkg-lock")
        open(path, "w").close()
        return path

    def indexes(self, kind):
        return [i for i, k in enumerate(self.kinds) if k == kind]

    def check(self, test):
        """Answers, rows, memory and liveness: everything but the mail."""
        c = self.c
        bad = {i: r for i, r in self.results.items() if r != (200, b"")}
        test.assertEqual(len(self.results), len(self.kinds))
        test.assertEqual(bad, {}, f"{len(bad)} reports not answered 200")

        samples = collections.Counter({(t, typ, sid): n for t, typ, sid, n in c.db_rows(
            "SELECT time, type, service_id, count(*) FROM module_vardell_sys_stat GROUP BY 1, 2, 3")})
        expected = collections.Counter()
        for i in range(len(self.kinds)):
            for typ in ("CPU_USAGE", "MAINMEM_USAGE"):
                expected[(when(i), typ, None)] += 1
                expected[(when(i) + 1, typ, 7)] += 1
        test.assertEqual(sum(samples.values()), 4 * len(self.kinds))
        test.assertEqual(samples, expected)

        services = collections.Counter(c.db_rows("SELECT time, service_id, name FROM module_vardell_service_event"))
        test.assertEqual(services, collections.Counter((when(i) + 2, service_id(i), "NONWORK")
                                                       for i in self.indexes("service")))
        disks = collections.Counter(c.db_rows("SELECT time, device, name, used_inodes FROM module_vardell_disk_event"))
        test.assertEqual(disks, collections.Counter((when(i) + 2, f"/dev/load-{i}", "RATE_EXCESS", 100000 + i)
                                                    for i in self.indexes("disk")))

        test.assertGreater(self.lock_rounds, 0)
        test.assertGreater(self.rss_samples, 0)
        test.assertLess(self.peak_kib, RSS_LIMIT_KIB, "collector memory grew past the bound")
        status, _, body = c.request("GET", "/")
        test.assertEqual((status, body), (200, b"ok"))
        test.assertNotIn("Failed to store", c.log_text())

    def failed_mail_lines(self, kind):
        return [l for l in self.c.log_lines() if f'msg="Failed to send {kind} event mail message"' in l]


def every_twentieth(n):
    """Sample-only reports, with a disk or a service event (in turn) in one report of 20."""
    return [None if i % 20 else ("disk" if i % 40 == 0 else "service") for i in range(n)]


class LoadTest(unittest.TestCase):
    def test_thousands_of_reports_lose_nothing(self):
        mail = tls_mail(self.addCleanup)
        smtp = mail.smtp
        run = LoadRun(self, f"localhost:{smtp.port}", every_twentieth(3000), env=mail.env)
        print(f"\n  3000 reports in {run.seconds:.1f} s, peak RSS {run.peak_kib // 1024} MiB, "
              f"{run.lock_rounds} lock rounds", file=sys.stderr)
        run.check(self)
        self.assertNotIn("level=ERROR", run.c.log_text())

        # Every alert was delivered from the outbox, each exactly once.
        disk, service = run.indexes("disk"), run.indexes("service")
        # Each event's service or disk is missing from the reports after its own: its incident
        # closes with a mail of its own, which is not one of the event alerts counted here.
        def event_mails():
            return [m for m in smtp.messages(timeout=0) if not str(m["Subject"]).endswith(" is no longer monitored")]
        wait_for(lambda: len(event_mails()) >= len(disk) + len(service), timeout=120)
        mails = event_mails()
        self.assertEqual(len(mails), len(disk) + len(service))
        self.assertEqual(collections.Counter(str(m["Subject"]) for m in mails),
                         collections.Counter({DISK_SUBJECT: len(disk), SERVICE_SUBJECT: len(service)}))
        self.assertTrue(all(m["X-TLS"] == "yes" for m in mails))
        # Each alert is told apart by what its report carried: the inode count of a disk
        # alert, the minute of a service alert.
        raw = lambda subject: b"".join(m.raw for m in mails if str(m["Subject"]) == subject)
        files = sorted(int(n) for n in re.findall(rb"Current number of files: (\d+)\r\n", raw(DISK_SUBJECT)))
        self.assertEqual(files, [100000 + i for i in disk])
        minutes = sorted(re.findall(rb"discovered on ([^\r]+)\.\r\n", raw(SERVICE_SUBJECT)))
        self.assertEqual(minutes, sorted(time.strftime("%b %d, %Y %I:%M %p", time.gmtime(when(i) + 2)).encode()
                                         for i in service))

    def test_failing_mail_peer_changes_nothing_else(self):
        d = scratch_dir()
        hang = [None] * 400
        for i in range(0, 6):
            hang[i] = "disk" if i % 2 else "service"
        cases = [  # peer, reports, what the first failure says (None: it hangs past the test)
            ("refused", lambda: None, every_twentieth(1000), "connection refused"),
            ("drop", lambda: SmtpPeer(d, "drop"), every_twentieth(1000), ""),
            ("hang", lambda: SmtpPeer(d, "hang"), hang, None),
        ]
        for name, make_peer, kinds, error_text in cases:
            with self.subTest(peer=name):
                peer = make_peer()
                if peer:
                    self.addCleanup(peer.stop)
                port = peer.port if peer else free_port()  # nothing listens on a fresh free port
                run = LoadRun(self, f"127.0.0.1:{port}", kinds)
                print(f"\n  {name}: {len(kinds)} reports in {run.seconds:.1f} s, "
                      f"peak RSS {run.peak_kib // 1024} MiB, {run.lock_rounds} lock rounds", file=sys.stderr)
                run.check(self)
                # Every alert is in the outbox, none lost and none passed off as sent: the
                # first waits for its retry and holds the later ones back, in their order.
                # (Each event's service or disk is missing from the reports after its own, so
                # its incident closes with a mail of its own as well: those are not counted.)
                events = len(run.indexes("disk")) + len(run.indexes("service"))
                self.assertEqual(run.c.outbox_rows(
                    "SELECT count(*) FROM alert WHERE subject NOT LIKE '% is no longer monitored'"), [(events,)])
                if error_text is not None:
                    log = run.c.wait_log('msg="Alert mail deferred"')
                    lines = [l for l in log.splitlines() if 'mail message" error=' in l]
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(" level=ERROR ", lines[0])
                    self.assertIn(error_text, lines[0].lower())
                run.c.cleanup()
                if peer:
                    peer.stop()


if __name__ == "__main__":
    unittest.main()
