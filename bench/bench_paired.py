"""6. Liveness against nginx the way a client comes, round by round: the ratio's median and spread.

The setup is fixed, so that a figure here means the same in every run: wrk -t2 -c32 -d5s with
its own TLS settings (nothing pinned: the system's OpenSSL configuration, as any client on the
host has it), nginx with one worker and the same RSA certificate, both servers offering TLS 1.2
and 1.3. Two loads: a new connection per request (Connection: close) and kept connections.

trelvik and nginx take turns within one run, five rounds each (trelvik, nginx, trelvik, ...),
each server alone on the machine while it is measured. Each round's ratio is trelvik's
requests per second over nginx's in the same round; the row gives the median of the five and
their spread (lowest to highest). A single round's ratio swings by ±0.2 on a 2-CPU machine
whose other work comes and goes: read the median against the goal, and the spread for how much
one run can be trusted (a spread that straddles the goal says: run it again).
"""
import os
import statistics

import common
import harness
import wrk
from nginx import Nginx

ROUNDS = 5
THREADS, CONNECTIONS, SECONDS = 2, 32, 5
# Each load: its name, whether connections are kept, the goal for the median.
LOADS = [("new TLS connection per request", False, 0.95), ("keep-alive", True, 1.0)]


def run(build, opts):
    build.check(build.trelvik)
    c = common.collector(build, services=False)
    web = None
    try:
        web = Nginx(c.dir, harness.free_port(), os.path.join(c.dir, "crt.pem"), os.path.join(c.dir, "key.pem"),
                    workers="1").start()
        details = [f"wrk -t{THREADS} -c{CONNECTIONS} -d{SECONDS}s as it comes (no TLS settings of ours), nginx 1 "
                   f"worker, {ROUNDS} alternating rounds each, on the same {os.cpu_count()}-CPU machine"]
        rows = []
        for name, kept, goal in LOADS:
            headers = [common.AUTH_HEADER] + ([] if kept else ["Connection: close"])
            load = os.getloadavg()[0]
            ratios = []
            details.append(f"\nGET / {name} (load average {load:.2f} before):")
            for i in range(ROUNDS):
                ours = wrk.run(f"https://127.0.0.1:{c.port}/", THREADS, CONNECTIONS, SECONDS, headers)
                theirs = wrk.run(f"https://127.0.0.1:{web.port}/", THREADS, CONNECTIONS, SECONDS, headers)
                ratio = ours["requests_per_s"] / max(theirs["requests_per_s"], 1)
                ratios.append(ratio)
                details.append(f"  round {i + 1}: trelvik {ours['requests_per_s']:.0f} req/s (errors "
                               f"{ours['errors']}), nginx {theirs['requests_per_s']:.0f} req/s (errors "
                               f"{theirs['errors']}): {ratio:.2f}")
            median = statistics.median(ratios)
            details.append(f"  median {median:.2f}, spread {min(ratios):.2f}–{max(ratios):.2f}")
            rows.append({"benchmark": f"GET / {name}, as a client comes: median of {ROUNDS} paired rounds "
                                      f"(spread {min(ratios):.2f}–{max(ratios):.2f})",
                         "trelvik": "", "yardstick": "nginx, 1 worker", "ratio": median, "goal": f">= {goal}",
                         "load": load})
        return details, rows
    finally:
        if web:
            web.stop()
        c.cleanup()
