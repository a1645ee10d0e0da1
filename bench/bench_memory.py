"""4. Resident memory of the collector: idle after start-up, and at 64 concurrent 511999-byte uploads.

Two shapes of upload, both from make_report.py: "services" fills the document with process
services the module does not know (the decoder keeps every service until the report is
done), "whitespace" is the 20-service report padded with line feeds before its end.
"""
import http.client
import os
import threading
import time

import common
import harness
from nginx import Nginx

IDLE_GOAL_KIB = 8 * 1024
PEAK_GOAL_KIB = 48 * 1024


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


def nginx_idle(c):
    """For scale: the same figures of an idle nginx with the collector's certificate."""
    web = Nginx(c.dir, harness.free_port(), os.path.join(c.dir, "crt.pem"), os.path.join(c.dir, "key.pem")).start()
    try:
        time.sleep(0.5)
        parts = []
        for name, pid in zip(("master", "worker"), web.pids()):
            st = common.proc_status(pid)
            parts.append(f"{name} VmRSS {mib(st['VmRSS'])} (anonymous {mib(st['RssAnon'])}, files "
                         f"{mib(st['RssFile'])}), Pss {mib(st['Pss'])}")
        return "idle nginx (1 worker): " + "; ".join(parts)
    finally:
        web.stop()


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def run(build, opts):
    build.check(build.trelvik)
    details, rows = [], []
    for shape in opts.memory_shapes:
        # The module knows no process: each report stores only the two system samples, so
        # the rounds measure the uploads and the parsing rather than the disk.
        c = common.collector(build, services=False)
        try:
            time.sleep(1)
            idle = common.proc_status(c.proc.pid)
            path = common.write_report(c.dir, "big" if shape == "services" else "padded", opts.upload_size)
            with open(path, "rb") as f:
                body = f.read()
            details.append(f"{shape}: {len(body)}-byte upload, {body.count(b'<service ')} services; idle "
                           f"VmRSS {mib(idle['VmRSS'])} (anonymous {mib(idle['RssAnon'])}, files "
                           f"{mib(idle['RssFile'])}), Pss {mib(idle['Pss'])}, VmHWM {mib(idle['VmHWM'])}, "
                           f"{idle['Threads']} threads")
            if shape == opts.memory_shapes[0]:
                details.append("  " + nginx_idle(c))
            for round_ in range(opts.memory_rounds):
                start = time.time()
                statuses = upload_all(c, body, opts.uploads)
                after = common.proc_status(c.proc.pid)
                bad = [s for s in statuses if s != 200]
                details.append(f"  round {round_ + 1}: {opts.uploads} uploads in {time.time() - start:.1f} s, "
                               f"{len(bad)} not 200 {bad[:3]}, VmHWM {mib(after['VmHWM'])}, "
                               f"VmRSS after {mib(after['VmRSS'])}")
            if shape == opts.memory_shapes[0]:
                rows.append({"benchmark": "RSS idle (VmRSS / VmHWM)",
                             "trelvik": f"{mib(idle['VmRSS'])} / {mib(idle['VmHWM'])}", "yardstick": "",
                             "ratio": None, "goal": f"< {mib(IDLE_GOAL_KIB)}",
                             "met": idle["VmHWM"] < IDLE_GOAL_KIB})
            rows.append({"benchmark": f"peak VmHWM, {opts.uploads} x {len(body)} B uploads ({shape})",
                         "trelvik": mib(after["VmHWM"]), "yardstick": "", "ratio": None,
                         "goal": f"< {mib(PEAK_GOAL_KIB)}", "met": after["VmHWM"] < PEAK_GOAL_KIB})
        finally:
            c.cleanup()
    return details, rows
