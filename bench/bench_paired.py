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

Beside each rate, the CPU time the server used per request (all its threads, or nginx's master
and worker) is measured in the same round; its ratio (nginx's over ours, so that above 1 is in
our favour) moves far less with the machine's other work than the rates do, since a server
that loses the CPU for a while uses none of it meanwhile.
"""
import os
import statistics

import common
import harness
import wrk
from nginx import Nginx

ROUNDS = 5  # the default; --paired-rounds
THREADS, CONNECTIONS, SECONDS = 2, 32, 5
# Each load: its name, whether connections are kept, the goal for the median.
LOADS = [("new TLS connection per request", False, 0.95), ("keep-alive", True, 1.0)]


def run(build, opts):
    rounds = getattr(opts, "paired_rounds", ROUNDS)
    build.check(build.trelvik)
    c = common.collector(build, services=False)
    web = None
    try:
        web = Nginx(c.dir, harness.free_port(), os.path.join(c.dir, "crt.pem"), os.path.join(c.dir, "key.pem"),
                    workers="1").start()
        details = [f"wrk -t{THREADS} -c{CONNECTIONS} -d{SECONDS}s as it comes (no TLS settings of ours), nginx 1 "
                   f"worker, {rounds} alternating rounds each, on the same {os.cpu_count()}-CPU machine"]
        rows = []
        nginx_pids = web.pids()

        def measured(url, pids, headers):
            before = common.cpu_seconds(*pids)
            r = wrk.run(url, THREADS, CONNECTIONS, SECONDS, headers)
            r["cpu_us"] = (common.cpu_seconds(*pids) - before) * 1e6 / max(r["requests"], 1)
            return r

        for name, kept, goal in LOADS:
            headers = [common.AUTH_HEADER] + ([] if kept else ["Connection: close"])
            load = os.getloadavg()[0]
            ratios, cpu_ratios = [], []
            details.append(f"\nGET / {name} (load average {load:.2f} before):")
            for i in range(rounds):
                ours = measured(f"https://127.0.0.1:{c.port}/", [c.proc.pid], headers)
                theirs = measured(f"https://127.0.0.1:{web.port}/", nginx_pids, headers)
                ratio = ours["requests_per_s"] / max(theirs["requests_per_s"], 1)
                ratios.append(ratio)
                cpu_ratios.append(theirs["cpu_us"] / max(ours["cpu_us"], 1e-9))
                details.append(f"  round {i + 1}: trelvik {ours['requests_per_s']:.0f} req/s (errors "
                               f"{ours['errors']}), nginx {theirs['requests_per_s']:.0f} req/s (errors "
                               f"{theirs['errors']}): {ratio:.2f}; CPU µs per request {ours['cpu_us']:.1f} "
                               f"against {theirs['cpu_us']:.1f}: {cpu_ratios[-1]:.2f}")
            median = statistics.median(ratios)
            details.append(f"  median {median:.2f}, spread {min(ratios):.2f}–{max(ratios):.2f}; CPU per request "
                           f"(nginx / trelvik) median {statistics.median(cpu_ratios):.2f}, spread "
                           f"{min(cpu_ratios):.2f}–{max(cpu_ratios):.2f}")
            rows.append({"benchmark": f"GET / {name}, as a client comes: median of {rounds} paired rounds "
                                      f"(spread {min(ratios):.2f}–{max(ratios):.2f})",
                         "trelvik": "", "yardstick": "nginx, 1 worker", "ratio": median, "goal": f">= {goal}",
                         "load": load})
            rows.append({"benchmark": f"GET / {name}: server CPU per request (nginx / trelvik), median of {rounds} "
                                      f"(spread {min(cpu_ratios):.2f}–{max(cpu_ratios):.2f})",
                         "trelvik": "", "yardstick": "nginx, 1 worker", "ratio": statistics.median(cpu_ratios),
                         "goal": "", "load": load})
        return details, rows
    finally:
        if web:
            web.stop()
        c.cleanup()
