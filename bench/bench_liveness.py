"""2. Liveness GETs per second over TLS against nginx answering "ok" with the same certificate.

Both servers run with the same wrk settings, taking turns (collector, nginx, collector, nginx,
...), and the best round of each counts: other work on the machine then weighs on both
alike. Besides requests per second, the CPU time each server used per request is measured
(all its threads, or nginx's master and workers), which other load on the machine hardly
changes.
"""
import os
import threading

import common
import harness
import wrk
from nginx import Nginx

GOAL = 0.8


class ThreadPeak:
    """The most threads the collector had while something ran."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._t = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while not self._stop.wait(0.05):
            try:
                self.peak = max(self.peak, common.proc_status(self.pid)["Threads"])
            except OSError:
                return

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def measure(url, pids, opts, headers):
    """One wrk run with the servers' CPU time per request (µs) added."""
    before = common.cpu_seconds(*pids)
    r = wrk.run(url, opts.threads, opts.connections, opts.seconds, headers)
    r["cpu_us_per_request"] = (common.cpu_seconds(*pids) - before) * 1e6 / max(r["requests"], 1)
    return r


def line(name, r, extra=""):
    return (f"    {name}: {r['requests_per_s']:.0f} req/s, {r['cpu_us_per_request']:.0f} µs CPU/request, "
            f"p50 {r['p50_us'] / 1000:.2f} ms, p99 {r['p99_us'] / 1000:.2f} ms, errors {r['errors']}{extra}")


def run(build, opts):
    build.check(build.trelvik)
    c = common.collector(build, services=False)
    web = None
    try:
        web = Nginx(c.dir, harness.free_port(), os.path.join(c.dir, "crt.pem"), os.path.join(c.dir, "key.pem"),
                    workers=opts.nginx_workers).start()
        nginx_pids = web.pids()
        workers = len(nginx_pids) - 1
        details = [f"nginx worker_processes {opts.nginx_workers} ({workers} running); wrk -t{opts.threads} "
                   f"-c{opts.connections} -d{opts.seconds}s, best of {opts.rounds} alternating rounds, on the same "
                   f"{os.cpu_count()}-CPU machine; load average before: {os.getloadavg()[0]:.2f}"]
        rows = []
        modes = [("keep-alive", [common.AUTH_HEADER]),
                 ("new TLS connection per request", [common.AUTH_HEADER, "Connection: close"])]
        for mode, headers in modes:
            ours, theirs, peak = [], [], 0
            for _ in range(opts.rounds):
                with ThreadPeak(c.proc.pid) as threads:
                    ours.append(measure(f"https://127.0.0.1:{c.port}/", [c.proc.pid], opts, headers))
                peak = max(peak, threads.peak)
                theirs.append(measure(f"https://127.0.0.1:{web.port}/", nginx_pids, opts, headers))
            t = max(ours, key=lambda r: r["requests_per_s"])
            n = max(theirs, key=lambda r: r["requests_per_s"])
            details += [f"\n{mode}:", f"  trelvik: {t['command']}"]
            details += [line(f"round {i + 1}", r) for i, r in enumerate(ours)]
            details.append(f"    peak threads {peak}")
            details.append(f"  nginx:   {n['command']}")
            details += [line(f"round {i + 1}", r) for i, r in enumerate(theirs)]
            rows.append({"benchmark": f"GET / {mode} (req/s)", "trelvik": f"{t['requests_per_s']:.0f}",
                         "yardstick": f"{n['requests_per_s']:.0f} (nginx, {workers} worker"
                                      f"{'s' if workers != 1 else ''})",
                         "ratio": t["requests_per_s"] / n["requests_per_s"], "goal": f">= {GOAL}"})
            rows.append({"benchmark": f"GET / {mode}: server CPU µs per request (nginx / trelvik)",
                         "trelvik": f"{t['cpu_us_per_request']:.0f}", "yardstick": f"{n['cpu_us_per_request']:.0f}",
                         "ratio": n["cpu_us_per_request"] / t["cpu_us_per_request"], "goal": ""})
        return details, rows
    finally:
        if web:
            web.stop()
        c.cleanup()
