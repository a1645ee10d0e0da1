"""4. Resident memory: idle, while 10,000 silent connections are held, and at 64 concurrent
511999-byte uploads.

Idle and held are measured side by side with nginx (one worker, the collector's certificate),
whose figure is its master's and its worker's added together. The held connections come from
hold_connections.py, run under prlimit with a raised open-file limit: plain TCP connections
to loopback that never send a byte, as a local user's script could leave them. Neither server
creates TLS state before a client's first byte. The collector then gets soft and hard
open-file limits of --held-nofile (it sizes its connection table from them), nginx
worker_rlimit_nofile the same and worker_connections 10 % above the count (nginx closes
waiting connections once fewer than 1/16 of them are free). The collector closes a connection
whose first request has not come within 10 s of its accept, so its figure is taken as soon
as it has accepted them all, and the client then says how many it still holds.

Two shapes of upload, both from make_report.py: "services" fills the document with process
services the module does not know (the decoder keeps every service until the report is
done), "whitespace" is the 20-service report padded with line feeds before its end.
"""
import http.client
import json
import os
import subprocess
import threading
import time

import common
import harness
from nginx import Nginx

IDLE_GOAL_KIB = 8 * 1024
PEAK_GOAL_KIB = 48 * 1024
HOLDER = os.path.join(common.HERE, "hold_connections.py")


def upload_all(c, body, count):
    """POSTs body on `count` TLS connections at once; the answers' statuses."""
    barrier = threading.Barrier(count)
    statuses = [None] * count

    def one(i):
        conn = http.client.HTTPSConnection("127.0.0.1", c.port, context=c.context(), timeout=120)
        try:
            conn.connect()
            barrier.wait()
            conn.request("POST", "/collector", body=body,
                         headers={"Authorization": harness.basic(common.LOGIN, common.PASSWORD),
                                  "Content-Type": "text/xml"})
            resp = conn.getresponse()
            resp.read()
            statuses[i] = resp.status
        except Exception as e:  # a failed upload is reported, not raised from its thread
            statuses[i] = repr(e)
        finally:
            conn.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def describe(st):
    return (f"VmRSS {mib(st['VmRSS'])} (anonymous {mib(st['RssAnon'])}, files {mib(st['RssFile'])}), "
            f"Pss {mib(st['Pss'])}")


def nginx_for(c, **kw):
    return Nginx(c.dir, harness.free_port(), os.path.join(c.dir, "crt.pem"), os.path.join(c.dir, "key.pem"),
                 **kw).start()


def hold(port, count, nofile, server_pids):
    """Opens `count` silent connections to port and, once the server has accepted them all,
    adds up the memory of server_pids() (the first one holds the connections: its
    descriptors are counted). (memory, accepted, the client's count of open ones, connect figures)"""
    pids = server_pids()
    before = common.open_files(pids[0])
    client = subprocess.Popen(["prlimit", f"--nofile={nofile}:{nofile}", "/usr/bin/python3", HOLDER, str(port),
                               str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        connected = json.loads(client.stdout.readline())
        deadline = time.time() + 5
        while common.open_files(pids[0]) - before < connected["connected"] and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)  # let the last accepted ones reach their first wait
        st = common.rss_together(pids)
        accepted = common.open_files(pids[0]) - before
        client.stdin.write("check\n")
        client.stdin.flush()
        still = json.loads(client.stdout.readline())
        return st, accepted, still, connected
    finally:
        client.stdin.close()
        client.wait(timeout=60)
        client.stdout.close()


def idle_and_held(build, opts):
    details, rows = [], []
    n, nofile = opts.held_connections, opts.held_nofile
    # Idle: the collector as started in service, nginx as in the liveness benchmark.
    c = common.collector(build, services=False)
    try:
        time.sleep(1)
        ours = common.proc_status(c.proc.pid)
        web = nginx_for(c)
        try:
            time.sleep(1)
            pids = web.pids()
            each = [common.proc_status(p) for p in pids]
            theirs = common.rss_together(pids)
        finally:
            web.stop()
    finally:
        c.cleanup()
    details.append(f"idle, one second after start-up: trelvik {describe(ours)}, VmHWM {mib(ours['VmHWM'])}, "
                   f"{ours['Threads']} threads")
    details.append("  nginx (1 worker, worker_connections 1024): " +
                   "; ".join(f"{name} {describe(st)}" for name, st in zip(("master", "worker"), each)))
    rows.append({"benchmark": "RSS idle, VmRSS (trelvik / nginx master + worker)", "trelvik": mib(ours["VmRSS"]),
                 "yardstick": mib(theirs["VmRSS"]), "ratio": ours["VmRSS"] / theirs["VmRSS"],
                 "goal": f"< {mib(IDLE_GOAL_KIB)}", "met": ours["VmRSS"] < IDLE_GOAL_KIB})

    # Held: the same client against each in turn.
    load = os.getloadavg()[0]
    c = common.collector(build, services=False, nofile=nofile)
    try:
        time.sleep(1)
        idle = common.proc_status(c.proc.pid)
        st, accepted, still, conn = hold(c.port, n, nofile, lambda: [c.proc.pid])
        ours = (idle, st, accepted, still, conn)
        c.stop()  # its folder and certificate stay for nginx
        # nginx starts closing waiting connections once fewer than 1/16 of worker_connections
        # are free ("worker_connections are not enough, reusing connections"): 10 % to spare.
        web = nginx_for(c, connections=n * 11 // 10 + 64, rlimit_nofile=nofile)
        try:
            time.sleep(1)
            # The worker holds the connections: its descriptors are counted, the master's memory added.
            worker_first = lambda: list(reversed(web.pids()))
            idle = common.rss_together(web.pids())
            st, accepted, still, conn = hold(web.port, n, nofile, worker_first)
            theirs = (idle, st, accepted, still, conn)
        finally:
            web.stop()
    finally:
        c.cleanup()
    details.append(f"\n{n} silent connections (client: prlimit --nofile={nofile}:{nofile} hold_connections.py; "
                   f"load average {load:.2f} before):")
    for name, (idle, st, accepted, still, conn) in (("trelvik", ours), ("nginx", theirs)):
        per = (st["VmRSS"] - idle["VmRSS"]) * 1024 / max(accepted, 1)
        details.append(f"  {name}: {conn['connected']} connected in {conn['seconds']:.2f} s, {conn['failed']} failed; "
                       f"accepted {accepted}, {still['open']} still open after the measurement; idle "
                       f"VmRSS {mib(idle['VmRSS'])}, holding {describe(st)}: {per:.0f} bytes per connection")
    label = f"RSS holding {n} silent TCP connections, VmRSS (trelvik / nginx master + worker)"
    rows.append({"benchmark": label, "trelvik": mib(ours[1]["VmRSS"]), "yardstick": mib(theirs[1]["VmRSS"]),
                 "ratio": ours[1]["VmRSS"] / theirs[1]["VmRSS"], "goal": "", "load": load})
    return details, rows


def uploads(build, opts):
    details, rows = [], []
    for shape in opts.memory_shapes:
        load = os.getloadavg()[0]
        # The module knows no process: each report stores only the two system samples, so
        # the rounds measure the uploads and the parsing rather than the disk.
        c = common.collector(build, services=False)
        try:
            time.sleep(1)
            idle = common.proc_status(c.proc.pid)
            path = common.write_report(c.dir, "big" if shape == "services" else "padded", opts.upload_size)
            with open(path, "rb") as f:
                body = f.read()
            details.append(f"\n{shape}: {len(body)}-byte upload, {body.count(b'<service ')} services; idle "
                           f"{describe(idle)}, {idle['Threads']} threads; load average {load:.2f} before")
            for round_ in range(opts.memory_rounds):
                start = time.time()
                statuses = upload_all(c, body, opts.uploads)
                after = common.proc_status(c.proc.pid)
                bad = [s for s in statuses if s != 200]
                details.append(f"  round {round_ + 1}: {opts.uploads} uploads in {time.time() - start:.1f} s, "
                               f"{len(bad)} not 200 {bad[:3]}, VmHWM {mib(after['VmHWM'])}, "
                               f"VmRSS after {mib(after['VmRSS'])}, {after['Threads']} threads")
            rows.append({"benchmark": f"peak VmHWM, {opts.uploads} x {len(body)} B uploads ({shape})",
                         "trelvik": mib(after["VmHWM"]), "yardstick": "", "ratio": None,
                         "goal": f"< {mib(PEAK_GOAL_KIB)}", "met": after["VmHWM"] < PEAK_GOAL_KIB, "load": load})
        finally:
            c.cleanup()
    return details, rows


def run(build, opts):
    build.check(build.trelvik)
    details, rows = idle_and_held(build, opts)
    more_details, more_rows = uploads(build, opts)
    return details + more_details, rows + more_rows
