"""1. ParseEvents throughput against a bare expat pass over the same 20-service report."""
import json
import subprocess

GOAL = 0.5


def run(build, opts):
    build.check(build.parse_bench)
    # Repetitions in random order, medians taken: a change of load on the machine then
    # touches every row alike instead of the few that ran at that moment.
    args = [build.parse_bench, "--benchmark_format=json", f"--benchmark_min_time={opts.parse_min_time}",
            f"--benchmark_repetitions={opts.parse_repetitions}", "--benchmark_enable_random_interleaving=true",
            "--benchmark_report_aggregates_only=true"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError(f"{build.parse_bench} failed: {out.stderr}")
    rows = {b["run_name"]: b for b in json.loads(out.stdout)["benchmarks"] if b.get("aggregate_name") == "median"}

    def mbps(name):
        return rows[name]["bytes_per_second"] / 1e6

    details = [f"command: {' '.join(args)}", "", "| row (median MB/s) | ISO-8859-1, as sent | the same declared UTF-8 |",
               "|---|---:|---:|"]
    for name in ("ExpatBare", "ExpatEmptyHandlers", "ExpatLineNumbers", "ReadXml", "DecodeReport", "ParseEvents"):
        details.append(f"| {name} | {mbps(name + '/0'):.1f} | {mbps(name + '/1'):.1f} |")
    samples = int(rows["ParseEvents/0"].get("samples", 0))
    details.append(f"\nsamples per report: {samples}")

    parse, bare = mbps("ParseEvents/0"), mbps("ExpatBare/0")
    empty = mbps("ExpatEmptyHandlers/0")
    return details, [
        {"benchmark": "ParseEvents vs bare expat (MB/s)", "trelvik": f"{parse:.1f}", "yardstick": f"{bare:.1f}",
         "ratio": parse / bare, "goal": f">= {GOAL}"},
        {"benchmark": "ParseEvents vs expat, empty handlers (MB/s)", "trelvik": f"{parse:.1f}",
         "yardstick": f"{empty:.1f}", "ratio": parse / empty, "goal": ""},
    ]
