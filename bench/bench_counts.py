"""7. What one connection costs the collector and nginx: system calls, allocations, wakes.

The load is `paired`'s, wrk -t2 -c32 -d5s as it comes, against each server alone: a new TLS
connection per request (Connection: close), then kept connections. Each figure is a count over
the run divided by the requests wrk completed, so it reads "per connection" for the first load
and "per request" for the second:

- system calls: every thread's, counted by the kernel's raw_syscalls:sys_enter tracepoint
  (`perf stat`, which costs the server next to nothing), and in a second run of the same load
  by name with `strace -c -f` (which slows the server down some tenfold, so that more work
  waits in each epoll_wait than in the first run: the names say where the calls go, the first
  run says how many there are);
- allocations: malloc, calloc, realloc and the aligned forms, counted by bench/alloc_count.so
  preloaded into the server (OpenSSL's allocations go through malloc in both);
- wakes: the voluntary context switches of every thread (each is a thread that slept and was
  woken), from /proc, with the threads that took them.

With --perf, a third run records where the server's CPU time goes (`perf record`), summed by
library and by function.
"""
import os
import re
import signal
import struct
import subprocess
import time

import common
import harness
import wrk
from nginx import Nginx

THREADS, CONNECTIONS, SECONDS = 2, 32, 5
# Each load: its name, whether connections are kept, wrk's threads and connections. Under the
# full load neither server ever sleeps (each epoll_wait finds work), so wakes are counted with
# one client at a time as well, the way the agent comes.
LOADS = [("new TLS connection per request", False, THREADS, CONNECTIONS), ("keep-alive", True, THREADS, CONNECTIONS),
         ("new TLS connection per request, one client at a time", False, 1, 1)]
PERF = "/usr/bin/perf"
# The calls either server makes per connection or request, counted by name in the plain run
# as well (each its own tracepoint): their sum falls short of the total by the rare others.
NAMED_CALLS = ["accept", "accept4", "epoll_wait", "epoll_ctl", "recvfrom", "read", "sendto", "write", "ioctl",
               "setsockopt", "close", "getpid", "futex", "timerfd_settime"]
STRACE = "/usr/bin/strace"


def tasks(pids):
    """{(pid, tid): (name, voluntary, involuntary switches)} of every thread of the processes."""
    out = {}
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue
            out[(pid, int(tid))] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]),
                                    int(fields["nonvoluntary_ctxt_switches"]))
    return out


def alloc_counts(path):
    with open(path, "rb") as f:
        return struct.unpack("<4Q", f.read(32))


def perf_stat(pids, output):
    events = ",".join(["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{name}" for name in NAMED_CALLS])
    return subprocess.Popen([PERF, "stat", "-x", ",", "-o", output, "-e", events, "-p", ",".join(map(str, pids))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)


def load(url, kept, threads, connections):
    headers = [common.AUTH_HEADER] + ([] if kept else ["Connection: close"])
    return wrk.run(url, threads, connections, SECONDS, headers)


def counted_run(pids, url, shape, alloc_file, scratch):
    """The plain run: syscalls by perf, allocations, wakes; all per completed request."""
    stat_file = os.path.join(scratch, "perf-stat.csv")
    before_tasks, before_alloc = tasks(pids), alloc_counts(alloc_file)
    stat = perf_stat(pids, stat_file)
    time.sleep(0.5)  # perf attaches to every thread before the load starts
    r = load(url, *shape)
    stop(stat)
    after_tasks, after_alloc = tasks(pids), alloc_counts(alloc_file)
    n = max(r["requests"], 1)
    syscalls, by_name = 0, {}
    with open(stat_file) as f:
        for line in f:
            parts = line.split(",")
            if len(parts) < 3 or not parts[0].isdigit():
                continue
            if parts[2].startswith("raw_syscalls:sys_enter"):
                syscalls = int(parts[0])
            elif parts[2].startswith("syscalls:sys_enter_") and int(parts[0]) > 0:
                by_name[parts[2][len("syscalls:sys_enter_"):]] = int(parts[0]) / n
    woken = {}
    for key, (name, vol, _) in after_tasks.items():
        before = before_tasks.get(key, (name, 0, 0))[1]
        if vol > before:
            woken[name] = woken.get(name, 0) + vol - before
    allocs, reallocs, frees, size = (a - b for a, b in zip(after_alloc, before_alloc))
    return {"requests": r["requests"], "errors": r["errors"], "rate": r["requests_per_s"],
            "syscalls": syscalls / n, "by_name": by_name, "allocations": allocs / n, "reallocations": reallocs / n, "frees": frees / n,
            "bytes": size / n, "wakes": sum(woken.values()) / n,
            "woken": {name: count / n for name, count in sorted(woken.items(), key=lambda kv: -kv[1])}}


def straced_run(pid, url, shape, scratch):
    """The same load under strace -c -f: calls per completed request, by name."""
    out = os.path.join(scratch, "strace.txt")
    tracer = subprocess.Popen([STRACE, "-c", "-f", "-o", out, "-p", str(pid)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(1)
    r = load(url, *shape)
    stop(tracer)
    n = max(r["requests"], 1)
    calls = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)\s*$", line)
            if m and m.group(3) != "total":
                calls[m.group(3)] = int(m.group(1)) / n
    return calls


def perf_profile(pids, url, shape, scratch):
    """Where the CPU time goes: the share of samples by library, and the top functions."""
    data = os.path.join(scratch, "perf.data")
    rec = subprocess.Popen([PERF, "record", "-q", "-F", "4000", "-o", data, "-p", ",".join(map(str, pids))],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    load(url, *shape)
    stop(rec)
    report = []
    for sort, top in (("dso", 8), ("dso,sym", 25)):
        out = subprocess.run([PERF, "report", "-i", data, "--stdio", "--no-children", "--sort", sort,
                              "--percent-limit", "0.5"], capture_output=True, text=True).stdout
        lines = [l.rstrip() for l in out.splitlines() if l.strip() and not l.startswith("#")]
        report.append(lines[:top])
    return report


def server_counts(name, pids, trace_pid, url, alloc_file, scratch, profile, details):
    rows = {}
    for load_name, kept, threads, connections in LOADS:
        unit = "request" if kept else "connection"
        shape = (kept, threads, connections)
        c = counted_run(pids, url, shape, alloc_file, scratch)
        calls = straced_run(trace_pid, url, shape, scratch)
        details.append(f"\n{name}, {load_name}: {c['requests']} requests ({c['rate']:.0f}/s, errors {c['errors']})")
        details.append(f"  per {unit}: {c['syscalls']:.1f} system calls, {c['allocations']:.1f} allocations "
                       f"(+{c['reallocations']:.1f} reallocations, {c['frees']:.1f} frees, {c['bytes']:.0f} bytes), "
                       f"{c['wakes']:.2f} wakes")
        details.append("  system calls by name: " + ", ".join(
            f"{s} {k:.2f}" for s, k in sorted(c["by_name"].items(), key=lambda kv: -kv[1]) if k >= 0.01))
        details.append("  woken: " + ", ".join(f"{t} {n:.3f}" for t, n in c["woken"].items()))
        details.append("  strace -c -f, calls per " + unit + ": " +
                       ", ".join(f"{s} {n:.2f}" for s, n in sorted(calls.items(), key=lambda kv: -kv[1]) if n >= 0.01))
        if profile:
            by_dso, by_sym = perf_profile(pids, url, shape, scratch)
            details.append("  perf, by library:")
            details += ["    " + l for l in by_dso]
            details.append("  perf, by function:")
            details += ["    " + l for l in by_sym]
        rows[load_name] = c
    return rows


def run(build, opts):
    build.check(build.trelvik, build.alloc_count)
    for tool in (PERF, STRACE):
        build.check(tool)
    scratch = harness.scratch_dir()
    os.chmod(scratch, 0o755)
    ours_file, nginx_file = os.path.join(scratch, "alloc-trelvik"), os.path.join(scratch, "alloc-nginx")
    saved_env = build.env
    build.env = dict(build.env, LD_PRELOAD=build.alloc_count, ALLOC_COUNT_FILE=ours_file)
    try:
        c = common.collector(build, services=False)
    finally:
        build.env = saved_env
    profile = getattr(opts, "perf", False)
    web = None
    details = [f"wrk -t{THREADS} -c{CONNECTIONS} -d{SECONDS}s as it comes, each server alone, nginx 1 worker, "
               f"the same certificate; figures per completed request"]
    try:
        ours = server_counts("trelvik", [c.proc.pid], c.proc.pid, f"https://127.0.0.1:{c.port}/", ours_file, scratch,
                             profile, details)
        c.stop(signal.SIGTERM)
        web = Nginx(scratch, harness.free_port(), os.path.join(c.dir, "crt.pem"), os.path.join(c.dir, "key.pem"),
                    workers="1", env=dict(os.environ, LD_PRELOAD=build.alloc_count, ALLOC_COUNT_FILE=nginx_file))
        web.start()
        pids = web.pids()
        theirs = server_counts("nginx", pids, pids[-1], f"https://127.0.0.1:{web.port}/", nginx_file, scratch,
                               profile, details)
        rows = []
        for load_name, kept, _, _ in LOADS:
            a, b = ours[load_name], theirs[load_name]
            unit = "request" if kept else "connection"
            for figure, key in (("system calls", "syscalls"), ("allocations", "allocations"), ("wakes", "wakes")):
                rows.append({"benchmark": f"GET / {load_name}: {figure} per {unit} (nginx / trelvik)",
                             "trelvik": round(a[key], 2), "yardstick": round(b[key], 2),
                             "ratio": b[key] / a[key] if a[key] else 0, "goal": "", "load": os.getloadavg()[0]})
        return details, rows
    finally:
        if web:
            web.stop()
        c.cleanup()
