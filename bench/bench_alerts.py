"""5. Reports with an event: what the answer costs now that the mail goes through the outbox.

One report after another, each on a new TLS connection, each with a service event (a process
down, then started again, in turn), so that every report queues one alert mail:
  - with a relay that takes the mail at once (demo/mail_catcher.py): the answer time, and the
    time from the answer until the mail is in the relay's folder;
  - with a relay that accepts the connection and never greets: the answer time, which must not
    notice it (before the outbox, each such report waited 30 s for the greeting).
The yardstick is the same report without its event (samples only, nothing queued).

Then a backlog: 1000 alerts left in the outbox by an earlier run while the relay was away, and a
collector started with a quick local relay: how fast the backlog drains (mails/s), over how many
SMTP sessions, and how long a new report's alert, posted as the drain begins, waits behind it.
"""
import sqlite3
import os
import time

import common
import harness


def event(i):
    """A process down, then running again, in turn."""
    return harness.process_event(1800000000 + 60 * i, running=i % 2 == 1)


def percentiles(times):
    times = sorted(times)
    return times[len(times) // 2] * 1000, times[min(len(times) - 1, int(len(times) * 0.99))] * 1000


def mails_in(folder):
    return len([n for n in os.listdir(folder) if n.endswith(".eml")]) if os.path.isdir(folder) else 0


def run(build, opts):
    build.check(build.trelvik)
    common.use_harness(build)
    n = opts.alert_reports
    details, rows = [f"{n} reports in a row per case, a new TLS connection each"], []
    scratch = harness.scratch_dir()
    catcher = harness.MailCatcher(scratch)
    hang = harness.SmtpPeer(scratch, "hang")
    dpkg = os.path.join(scratch, "dpkg-lock")  # the host's package manager must not hide the events
    open(dpkg, "w").close()
    try:
        results = {}
        for name, relay in (("taking", catcher), ("silent", hang)):
            c = harness.Collector(params={"mail_servers": f"127.0.0.1:{relay.port}", "hostname": "web1"},
                                  services=[(7, "nginx", "Web server")], binds={"/var/lib/dpkg/lock": dpkg}).start()
            try:
                answers, plain, delivered = [], [], []
                for i in range(n):
                    t0 = time.perf_counter()
                    c.request("POST", body=harness.NO_EVENT)
                    plain.append(time.perf_counter() - t0)
                    before = mails_in(catcher.dir)
                    t0 = time.perf_counter()
                    status, _, _ = c.request("POST", body=event(i))
                    t1 = time.perf_counter()
                    answers.append(t1 - t0)
                    assert status == 200, status
                    if relay is catcher:
                        while mails_in(catcher.dir) == before and time.perf_counter() - t1 < 30:
                            time.sleep(0.002)
                        delivered.append(time.perf_counter() - t1)
                queued = c.outbox_rows("SELECT count(*) FROM alert")[0][0]
            finally:
                c.cleanup()
            results[name] = (percentiles(answers), percentiles(plain), percentiles(delivered) if delivered else None)
            a, p, d = results[name]
            details.append(f"relay {name}: answer p50 {a[0]:.1f} ms, p99 {a[1]:.1f} ms; without the event "
                           f"p50 {p[0]:.1f} ms, p99 {p[1]:.1f} ms" +
                           (f"; mail in the relay's folder p50 {d[0]:.1f} ms, p99 {d[1]:.1f} ms after the answer"
                            if d else "") + f"; {queued} alerts left in the outbox")
            rows.append({"benchmark": f"POST with an event, relay {name}: answer p50 / p99 ms (yardstick: "
                                      f"the same report without its event)",
                         "trelvik": f"{a[0]:.0f} / {a[1]:.0f}", "yardstick": f"{p[0]:.0f} / {p[1]:.0f}",
                         "ratio": p[0] / a[0] if a[0] else None, "goal": ""})
            if d:
                rows.append({"benchmark": "mail in the relay's folder after the answer: p50 / p99 ms",
                             "trelvik": f"{d[0]:.0f} / {d[1]:.0f}", "yardstick": "", "ratio": None, "goal": ""})
        details_b, rows_b = backlog(dpkg)
        return details + details_b, rows + rows_b
    finally:
        catcher.stop()
        hang.stop()


def backlog(dpkg, n=1000):
    scratch = harness.scratch_dir()
    relay = harness.SmtpPeer(scratch, "accept")
    state = os.path.join(scratch, "state")
    params = {"mail_servers": f"127.0.0.1:{relay.port}", "hostname": "web1"}
    try:
        first = harness.Collector(params=params, services=[(7, "nginx", "Web server")],
                                  binds={"/var/lib/dpkg/lock": dpkg}, state=state).start()
        first.stop()
        db = sqlite3.connect(first.outbox)
        now = int(time.time() * 1000)
        db.executemany("INSERT INTO alert (id, kind, queued_ms, subject, body) VALUES (?, 1, ?, ?, ?)",
                       [(i, now, f"backlog {i}", f"The backlog service {i} on host web1 is down.")
                        for i in range(1, n + 1)])
        db.executemany("INSERT INTO delivery (alert_id, entry, server, next_ms) VALUES (?, 0, ?, 0)",
                       [(i, f"127.0.0.1:{relay.port}") for i in range(1, n + 1)])
        db.commit()
        db.close()
        first.cleanup()
        c = harness.Collector(params=params, services=[(7, "nginx", "Web server")],
                              binds={"/var/lib/dpkg/lock": dpkg}, state=state)
        t0 = time.perf_counter()
        c.start()
        status, _, _ = c.request("POST", body=event(0))
        assert status == 200, status
        posted = time.perf_counter()
        new_alert = None
        while time.perf_counter() - t0 < 120:
            mails = sorted(x for x in os.listdir(relay.dir) if x.endswith(".eml")) if os.path.isdir(relay.dir) else []
            if new_alert is None:
                if c.outbox_rows("SELECT count(*) FROM alert WHERE subject LIKE 'Web server%'") == [(0,)]:
                    new_alert = time.perf_counter() - posted
            if len(mails) >= n + 1:
                break
            time.sleep(0.01)
        took = time.perf_counter() - t0
        sessions = relay.connections()
        c.cleanup()
        rate = n / took
        details = [f"backlog of {n} alerts to a local relay: drained in {took:.1f} s ({rate:.0f} mails/s) over "
                   f"{sessions} SMTP sessions; a new report's alert waited {new_alert:.1f} s behind it"]
        rows = [{"benchmark": f"backlog of {n} alerts to a local relay: mails/s (SMTP sessions)",
                 "trelvik": f"{rate:.0f} ({sessions})", "yardstick": "", "ratio": None, "goal": ">= 33/s, <= 20"},
                {"benchmark": "a new alert behind that backlog: s until delivered",
                 "trelvik": f"{new_alert:.1f}", "yardstick": "", "ratio": None, "goal": "<= 30"}]
        return details, rows
    finally:
        relay.stop()
