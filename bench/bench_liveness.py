"""2. Liveness GETs per second over TLS against nginx answering "ok" with the same certificate.

Five modes: kept connections and a new connection per request, each with TLS 1.2 and with
TLS 1.3, and a new connection per request with wrk as it comes, nothing pinned (the system's
OpenSSL configuration, as any client on the host has it). wrk cannot choose the version, so
for the pinned modes the client's side pins it: wrk runs with OPENSSL_CONF naming a file whose
MinProtocol and MaxProtocol are the version (wrk.tls_config), against both servers, which keep
offering 1.2 and 1.3 as they do in service. Before the timed runs two probes show what that
gives: wrk against a second nginx port that logs each connection's protocol, cipher and
resumption, and Python's ssl pinned the same way against both servers (version, and whether
the second connection resumed the first's session).

Both servers run with the same wrk settings, taking turns (collector, nginx, collector, nginx,
...), and the best round of each counts: other work on the machine then weighs on both
alike. Besides requests per second, the CPU time each server used per request is measured
(all its threads, or nginx's master and workers), which other load on the machine hardly
changes.
"""
import collections
import os
import socket
import ssl
import threading

import common
import harness
import wrk
from nginx import Nginx

KEEP_ALIVE_GOAL = 1.0
NEW_CONNECTION_GOAL = 0.9
VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
UNPINNED = "unpinned"  # wrk's own TLS settings: no OPENSSL_CONF of ours
# Each mode: a name for --liveness-modes, the row's words, the TLS version, whether
# connections are kept, the goal.
MODES = [("kept-1.2", "keep-alive", "1.2", True, KEEP_ALIVE_GOAL),
         ("kept-1.3", "keep-alive", "1.3", True, KEEP_ALIVE_GOAL),
         ("new-1.3", "new TLS connection per request", "1.3", False, NEW_CONNECTION_GOAL),
         ("new-1.2", "new TLS connection per request", "1.2", False, NEW_CONNECTION_GOAL),
         ("new-unpinned", "new TLS connection per request", UNPINNED, False, NEW_CONNECTION_GOAL)]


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


def measure(url, pids, opts, headers, conf):
    """One wrk run with the servers' CPU time per request (µs) added."""
    before = common.cpu_seconds(*pids)
    r = wrk.run(url, opts.threads, opts.connections, opts.seconds, headers, openssl_conf=conf)
    r["cpu_us_per_request"] = (common.cpu_seconds(*pids) - before) * 1e6 / max(r["requests"], 1)
    return r


def line(name, r, extra=""):
    return (f"    {name}: {r['requests_per_s']:.0f} req/s, {r['cpu_us_per_request']:.0f} µs CPU/request, "
            f"p50 {r['p50_us'] / 1000:.2f} ms, p99 {r['p99_us'] / 1000:.2f} ms, errors {r['errors']}{extra}")


def python_probe(port, version):
    """Two connections in turn, the second offering the first's session: (protocol, resumed) of each."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = VERSIONS[version]
    session, out = None, []
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
                ctx.wrap_socket(raw, session=session) as s:
            s.sendall(f"GET / HTTP/1.1\r\nHost: localhost\r\n{common.AUTH_HEADER}\r\n"
                      "Connection: close\r\n\r\n".encode())
            while s.recv(4096):
                pass  # reading to the end takes in the TLS 1.3 tickets too
            out.append(f"{s.version()}{' resumed' if s.session_reused else ''}")
            session = s.session
    return ", then ".join(out)


def probes(c, web, confs):
    details = ["TLS as pinned on the client's side (servers offer 1.2 and 1.3):"]
    for version, conf in confs.items():
        open(web.probe_log, "w").close()
        r = wrk.run(f"https://127.0.0.1:{web.probe_port}/", 1, 2, 1, [common.AUTH_HEADER, "Connection: close"],
                    openssl_conf=conf)
        seen = collections.Counter(open(web.probe_log).read().splitlines())
        config = "no config of ours" if conf is None else f"TLS {version} config"
        details.append(f"  wrk, {config}, new connection per request, nginx's log of {r['requests']} "
                       "requests: " + "; ".join(f"{n} × {k}" for k, n in seen.most_common()))
    for version in VERSIONS:
        details.append(f"  Python ssl pinned to TLS {version}: trelvik {python_probe(c.port, version)}; "
                       f"nginx {python_probe(web.port, version)}")
    return details


def run(build, opts):
    build.check(build.trelvik)
    c = common.collector(build, services=False)
    web = None
    try:
        web = Nginx(c.dir, harness.free_port(), os.path.join(c.dir, "crt.pem"), os.path.join(c.dir, "key.pem"),
                    workers=opts.nginx_workers, probe_port=harness.free_port()).start()
        nginx_pids = web.pids()
        workers = len(nginx_pids) - 1
        confs = {v: wrk.tls_config(c.dir, v) for v in VERSIONS}
        confs[UNPINNED] = None
        details = [f"nginx worker_processes {opts.nginx_workers} ({workers} running); wrk -t{opts.threads} "
                   f"-c{opts.connections} -d{opts.seconds}s, best of {opts.rounds} alternating rounds, on the same "
                   f"{os.cpu_count()}-CPU machine"]
        details += probes(c, web, confs)
        rows = []
        keep = [common.AUTH_HEADER]
        close = [common.AUTH_HEADER, "Connection: close"]
        for key, mode, version, kept, goal in MODES:
            if opts.liveness_modes and key not in opts.liveness_modes:
                continue
            headers = keep if kept else close
            load = os.getloadavg()[0]
            ours, theirs, peak = [], [], 0
            for _ in range(opts.rounds):
                with ThreadPeak(c.proc.pid) as threads:
                    ours.append(measure(f"https://127.0.0.1:{c.port}/", [c.proc.pid], opts, headers, confs[version]))
                peak = max(peak, threads.peak)
                theirs.append(measure(f"https://127.0.0.1:{web.port}/", nginx_pids, opts, headers, confs[version]))
            t = max(ours, key=lambda r: r["requests_per_s"])
            n = max(theirs, key=lambda r: r["requests_per_s"])
            name = f"GET / {mode}, TLS {version}" if version != UNPINNED else f"GET / {mode}, TLS as wrk offers it"
            details += [f"\n{name} (load average {load:.2f} before):", f"  trelvik: {t['command']}"]
            details += [line(f"round {i + 1}", r) for i, r in enumerate(ours)]
            details.append(f"    peak threads {peak}")
            details.append(f"  nginx:   {n['command']}")
            details += [line(f"round {i + 1}", r) for i, r in enumerate(theirs)]
            rows.append({"benchmark": f"{name} (req/s)", "trelvik": f"{t['requests_per_s']:.0f}",
                         "yardstick": f"{n['requests_per_s']:.0f} (nginx, {workers} worker"
                                      f"{'s' if workers != 1 else ''})",
                         "ratio": t["requests_per_s"] / n["requests_per_s"], "goal": f">= {goal}", "load": load})
            rows.append({"benchmark": f"{name}: server CPU µs per request (nginx / trelvik)",
                         "trelvik": f"{t['cpu_us_per_request']:.0f}", "yardstick": f"{n['cpu_us_per_request']:.0f}",
                         "ratio": n["cpu_us_per_request"] / t["cpu_us_per_request"], "goal": "", "load": load})
        return details, rows
    finally:
        if web:
            web.stop()
        c.cleanup()
