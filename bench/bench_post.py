"""3. Reports without events: latency and reports/s against SQLite's single-row autocommit limit.

Each report carries 22 samples (make_report.SAMPLES_PER_REPORT), each stored by its own
autocommit insert; the yardstick is the same insert in a loop, one row per transaction, into
a file in the folder of the module database (same disk, same journal settings: SQLite's
defaults, as the collector leaves them).
"""
import os
import sqlite3
import subprocess
import sys
import time

import common
import make_report
import wrk

SCHEMA = "CREATE TABLE module_vardell_sys_stat (id INTEGER PRIMARY KEY, time INTEGER, type TEXT, value REAL, " \
         "service_id INTEGER)"
INSERT = "INSERT INTO module_vardell_sys_stat (time, type, value, service_id) VALUES (?, ?, ?, ?)"


def sqlite_limit(folder, seconds, busy=False):
    """Single-row autocommit inserts per second into a fresh file in folder, and the per-row p50/p99 (ms).

    busy: with one CPU kept busy meanwhile. On a virtual machine whose CPUs sleep between
    ticks, a flush's completion may wait for the next tick when nothing else runs (4 ms at
    250 Hz), and a busy CPU takes it at once; the collector, serving other reports in other
    threads, sees something in between."""
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"]) if busy else None
    path = os.path.join(folder, "limit.sqlite3")
    conn = sqlite3.connect(path, isolation_level=None)  # autocommit: every insert its own transaction
    try:
        conn.execute(SCHEMA)
        times = []
        start = time.perf_counter()
        while time.perf_counter() - start < seconds:
            t0 = time.perf_counter()
            conn.execute(INSERT, (1797303133, "CPU_USAGE", 0.30000001192092896, 1))
            times.append(time.perf_counter() - t0)
        elapsed = time.perf_counter() - start
    finally:
        if spinner:
            spinner.kill()
            spinner.wait()
        conn.close()
        for suffix in ("", "-journal"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
    times.sort()
    return len(times) / elapsed, times[len(times) // 2] * 1000, times[int(len(times) * 0.99)] * 1000


def settled_rows(c, quiet=1.0, limit=60):
    """The stored sample count once reports still in progress when wrk stopped have finished:
    the next measurement must not share the disk with them."""
    count = lambda: c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0]
    last, since, deadline = count(), time.time(), time.time() + limit
    while time.time() < deadline:
        time.sleep(0.2)
        now = count()
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            break
    return last


def run(build, opts):
    build.check(build.trelvik)
    c = common.collector(build)
    try:
        report = common.write_report(c.dir, "report")
        per_report = make_report.SAMPLES_PER_REPORT
        count = lambda: c.db_rows("SELECT count(*) FROM module_vardell_sys_stat")[0][0]
        details = [f"report: {os.path.getsize(report)} bytes, 20 services, {per_report} samples, no event; "
                   f"a new TLS connection per report"]
        # The disk's own limit is taken just before and just after each level, in the same
        # folder; the yardstick of a level is their mean. A flush's speed on a virtual disk
        # can change within seconds, so one figure for the whole run would mislead.
        rows = []
        slice_s = opts.sqlite_seconds / 2
        for conc in opts.post_concurrency:
            before = settled_rows(c)
            limit_before = sqlite_limit(c.db_dir, slice_s)
            r = wrk.run(f"https://127.0.0.1:{c.port}/collector", min(conc, 2), conc, opts.post_seconds,
                        [common.AUTH_HEADER, "Connection: close"], body_file=report)
            # Samples stored while wrk ran: the collector's throughput, whether or not a report
            # was answered before wrk stopped counting.
            stored_rate = (count() - before) / (r["duration_us"] / 1e6)
            settled_rows(c)
            limit_after = sqlite_limit(c.db_dir, slice_s)
            limit = (limit_before[0] + limit_after[0]) / 2
            details += [f"\nconcurrency {conc}: {r['command']}",
                        f"  {r['requests']} reports answered ({r['requests_per_s']:.1f}/s), "
                        f"{stored_rate:.0f} rows/s stored = {stored_rate / per_report:.1f} reports/s, "
                        f"p50 {r['p50_us'] / 1000:.1f} ms, p99 {r['p99_us'] / 1000:.1f} ms, errors {r['errors']}"]
            for when, (rate, p50, p99) in (("before", limit_before), ("after", limit_after)):
                details.append(f"  SQLite single-row autocommit inserts, {slice_s:g} s {when}: {rate:.0f} rows/s "
                               f"(p50 {p50:.2f} ms, p99 {p99:.2f} ms per insert)")
            rows.append({"benchmark": f"POST, {conc} concurrent: p50 / p99 ms, reports/s; stored rows/s vs "
                                      f"SQLite autocommit rows/s",
                         "trelvik": f"{r['p50_us'] / 1000:.0f} / {r['p99_us'] / 1000:.0f}, "
                                    f"{stored_rate / per_report:.1f}; {stored_rate:.0f}",
                         "yardstick": f"{limit:.0f}", "ratio": stored_rate / limit, "goal": ""})
        busy = sqlite_limit(c.db_dir, slice_s, busy=True)
        details.append(f"\nSQLite single-row autocommit inserts with one CPU kept busy: {busy[0]:.0f} rows/s "
                       f"(p50 {busy[1]:.2f} ms, p99 {busy[2]:.2f} ms per insert)")
        return details, rows
    finally:
        c.cleanup()
