"""What the benchmark drivers share: the build's files, the collector under test, /proc figures.

The collector runs through the end-to-end harness (tests/e2e/harness.py): the real binary at
its real paths inside a private mount namespace, the module database in a scratch folder
that the namespace shows at its real path, so the host's files are never touched. Needs
root, as the end-to-end tests do.
"""
import os
import signal
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import harness  # noqa: E402  (the path above first)
import make_report  # noqa: E402

LOGIN, PASSWORD = "monit", "secret"
AUTH_HEADER = "Authorization: " + harness.basic(LOGIN, PASSWORD)


class Build:
    """The build folder configured with -DTRELVIK_BENCH=ON."""

    def __init__(self, folder):
        self.dir = os.path.abspath(folder)
        self.trelvik = os.path.join(self.dir, "trelvik")
        self.parse_bench = os.path.join(self.dir, "bench", "trelvik_parse_bench")
        self.alloc_count = os.path.join(self.dir, "bench", "alloc_count.so")
        self.scratch = os.path.join(self.dir, "bench-scratch")
        self.env = {}

    def check(self, *files):
        for f in files:
            if not os.access(f, os.X_OK):
                sys.exit(f"{f} is missing: configure with -DTRELVIK_BENCH=ON and build first")


def use_harness(build):
    """Points the end-to-end harness at the build's binary and scratch folder (a build tree in
    /tmp keeps the harness's own scratch folder: /tmp is hidden inside the namespace)."""
    harness.BIN = build.trelvik
    if not harness.under_tmp(build.scratch):
        harness.SCRATCH_ROOT = build.scratch


def collector(build, services=True, nofile=None):
    """A started collector whose module knows the report's processes and hosts (or nothing).

    build.env adds variables to the collector's environment (MALLOC_ARENA_MAX=2, say);
    nofile sets its soft and hard open-file limits (the collector raises its soft limit to
    the hard one and sizes its connection table from it); build.ledger, when set, is the
    (incidents, replay keys) its incident ledger holds at start."""
    use_harness(build)
    known = [(i + 1, name, name) for i, name in enumerate(make_report.KNOWN)] if services else []
    env = dict(os.environ, **build.env) if build.env else None
    params = fleet_params() if getattr(build, "fleet", False) else None
    c = harness.Collector(services=known, env=env, nofile=nofile, params=params).start()
    incidents, keys = getattr(build, "ledger", (0, 0))
    if incidents or keys:
        # The first start made the state file with the ledger's tables; they are filled while the
        # collector is away.
        c.stop(signal.SIGTERM)
        fill_ledger(c.outbox, incidents, keys)
        c.start()
    return c


_RECEIVER = None


def fleet_params():
    """The three parts beyond one host, all on: a metrics file in a folder of its own, and a
    heartbeat every 5 s and an Alertmanager cluster of one, both taken by a local receiver that
    answers 200 (tests/e2e/test_heartbeat.py's)."""
    global _RECEIVER
    if _RECEIVER is None:
        _RECEIVER = harness.Receiver()
    folder = harness.scratch_dir()
    os.chmod(folder, 0o755)
    url = f"http://127.0.0.1:{_RECEIVER.port}"
    return {"metrics_file": os.path.join(folder, "trelvik.prom"), "heartbeat_url": url + "/ping/bench",
            "heartbeat_seconds": "5", "alertmanager_urls": url}


def fill_ledger(path, incidents, keys):
    """Open incidents of services no report names, and the keys of events already handled, as a
    collector that ran for a week on a large host leaves them. The services were released from
    monitoring: an incident of that kind stays open however many reports leave its service out
    (any other closes after three, as no longer monitored), so each report walks them all."""
    now = int(time.time())
    db = sqlite3.connect(path)
    db.executemany("INSERT INTO incident (kind, name, condition, since, next_reminder, subject, body) "
                   "VALUES (0, ?, 1, ?, ?, ?, ?)",
                   [(f"svc-{i}", now - 3600, now + 86400, f"svc-{i} on web1 has been released from monitoring",
                     f"The svc-{i} service on host web1 has been released from monitoring.")
                    for i in range(incidents)])
    db.executemany("INSERT INTO told (kind, name, condition, open) VALUES (0, ?, 1, 1)",
                   [(f"svc-{i}",) for i in range(incidents)])
    db.executemany("INSERT INTO replay (key, seen) VALUES (?, ?)",
                   [(f"4a1d3c1f0e2b\x1fsvc-{i}\x1f512\x1f1\x1f{1700000000 + i}\x1f0", now) for i in range(keys)])
    db.commit()
    db.close()


def write_report(folder, kind, size=None):
    """A report of make_report.py ("report", "big" or "padded") as a file in folder."""
    path = os.path.join(folder, f"{kind}.xml")
    with open(path, "wb") as f:
        f.write(make_report.KINDS[kind](size))
    return path


def proc_status(pid):
    """VmRSS, VmHWM, RssAnon, RssFile (KiB) and Threads of a process, and its Pss (KiB):
    resident pages shared with other processes (library code, mostly) divided among them."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out


def rss_together(pids):
    """proc_status of several processes (nginx's master and workers), each figure summed."""
    total = {}
    for pid in pids:
        for k, v in proc_status(pid).items():
            total[k] = total.get(k, 0) + v
    return total


def open_files(pid):
    """How many descriptors the process has open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(*pids):
    """User plus system CPU time the processes have used so far, all their threads included."""
    ticks = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")
