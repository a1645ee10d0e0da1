"""Runs wrk with bench/wrk_summary.lua and returns its figures.

wrk has no option for the TLS version: it offers what OpenSSL's defaults allow (1.2 and 1.3).
tls_config() writes an OpenSSL configuration file that pins the version on the client's side;
given to wrk as OPENSSL_CONF, it replaces the system's file for wrk alone (wrk initialises
OpenSSL with the default configuration loading, and every new TLS context takes the
`system_default` settings). The servers keep offering both versions.
"""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
WRK = "/usr/bin/wrk"

TLS_CONFIG = """\
openssl_conf = bench_init
[bench_init]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls
[bench_tls]
MinProtocol = TLSv{version}
MaxProtocol = TLSv{version}
"""


def tls_config(folder, version):
    """An OpenSSL configuration file in folder that lets clients speak TLS `version` ("1.2", "1.3") only."""
    path = os.path.join(folder, f"openssl-tls{version}.cnf")
    with open(path, "w") as f:
        f.write(TLS_CONFIG.format(version=version))
    return path


def run(url, threads, connections, seconds, headers=(), body_file=None, timeout_s=10, openssl_conf=None):
    """One wrk run; the figures of wrk_summary.lua plus requests_per_s and the command line.

    openssl_conf: a file of tls_config() to pin the TLS version."""
    args = [WRK, f"-t{threads}", f"-c{connections}", f"-d{seconds}s", f"--timeout={timeout_s}s",
            "-s", os.path.join(HERE, "wrk_summary.lua")]
    for h in headers:
        args += ["-H", h]
    args.append(url)
    env = dict(os.environ, BENCH_BODY=body_file or "")
    if openssl_conf:
        env["OPENSSL_CONF"] = openssl_conf
    out = subprocess.run(args, capture_output=True, text=True, env=env, timeout=seconds + 60)
    line = next((l for l in out.stdout.splitlines() if l.startswith("BENCH ")), None)
    if out.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stdout}{out.stderr}")
    r = json.loads(line[len("BENCH "):])
    r["requests_per_s"] = r["requests"] / (r["duration_us"] / 1e6)
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    r["command"] = ((f"OPENSSL_CONF={os.path.basename(openssl_conf)} " if openssl_conf else "") +
                    " ".join(("'" + a + "'") if " " in a else a for a in args))
    return r
