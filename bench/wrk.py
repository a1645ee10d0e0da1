"""Runs wrk with bench/wrk_summary.lua and returns its figures."""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
WRK = "/usr/bin/wrk"


def run(url, threads, connections, seconds, headers=(), body_file=None, timeout_s=10):
    """One wrk run; the figures of wrk_summary.lua plus requests_per_s and the command line."""
    args = [WRK, f"-t{threads}", f"-c{connections}", f"-d{seconds}s", f"--timeout={timeout_s}s",
            "-s", os.path.join(HERE, "wrk_summary.lua")]
    for h in headers:
        args += ["-H", h]
    args.append(url)
    env = dict(os.environ, BENCH_BODY=body_file or "")
    out = subprocess.run(args, capture_output=True, text=True, env=env, timeout=seconds + 60)
    line = next((l for l in out.stdout.splitlines() if l.startswith("BENCH ")), None)
    if out.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stdout}{out.stderr}")
    r = json.loads(line[len("BENCH "):])
    r["requests_per_s"] = r["requests"] / (r["duration_us"] / 1e6)
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    r["command"] = " ".join(("'" + a + "'") if " " in a else a for a in args)
    return r
