"""5. Reports with an event: what the answer costs now that the mail goes through the outbox.

One report after another, each on a new TLS connection, each with a service event (a process
down, then started again, in turn), so that every report queues one alert mail:
  - with a relay that takes the mail at once (demo/mail_catcher.py): the answer time, and the
    time from the answer until the mail is in the relay's folder;
  - with a relay that accepts the connection and never greets: the answer time, which must not
    notice it (before the outbox, each such report waited 30 s for the greeting).
The yardstick is the same report without its event (samples only, nothing queued).

Then a backlog: alerts left in the outbox by an earlier run while the relay was away (1000 and
10,000 by default, --backlog), in the rows of an older collector (subject and body) and as one
writes them now (the whole message; --backlog-rows), and a collector started with a quick local
relay: how fast the backlog drains (mails/s), over how many SMTP sessions, and how long a new
report's alert, posted as the drain begins, waits behind it. A delivery should cost the same
whatever the length of the queue behind it.
"""
import base64
import sqlite3
import os
import shutil
import time

import common
import harness


def event(i):
    """A process down, then running again, in turn."""
    return harness.process_event(1800000000 + 60 * i, running=i % 2 == 1)


def percentiles(times):
    times = sorted(times)
    return times[len(times) // 2] * 1000, times[min(len(times) - 1, int(len(times) * 0.99))] * 1000


def cpu_ns(pid):
    """CPU time of all the process's threads so far, in ns (the scheduler's own count: clock
    ticks are too coarse for a backlog of 10)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


def backlog_mail(path):
    with open(path, "rb") as f:
        return b"The backlog service" in f.read()


def mails_in(folder):
    return len([n for n in os.listdir(folder) if n.endswith(".eml")]) if os.path.isdir(folder) else 0


def run(build, opts):
    build.check(build.trelvik)
    common.use_harness(build)
    n = opts.alert_reports
    env = dict(os.environ, **build.env) if build.env else None
    details, rows = [f"{n} reports in a row per case, a new TLS connection each"] if n > 0 else [], []
    scratch = harness.scratch_dir()
    catcher = harness.MailCatcher(scratch)
    hang = harness.SmtpPeer(scratch, "hang")
    dpkg = os.path.join(scratch, "dpkg-lock")  # the host's package manager must not hide the events
    open(dpkg, "w").close()
    try:
        results = {}
        for name, relay in (("taking", catcher), ("silent", hang)) if n > 0 else ():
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
        for away in (False, True) if opts.backlog_away else (False,):
            for form in opts.backlog_rows:
                for size in opts.backlog:
                    details_b, rows_b = backlog(dpkg, size, form, env, away)
                    details += details_b
                    rows += rows_b
        return details, rows
    finally:
        catcher.stop()
        hang.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def legacy_rows(n):
    """Alerts as a collector before whole messages left them: subject and body, no message."""
    now = int(time.time() * 1000)
    return ("INSERT INTO alert (id, kind, queued_ms, subject, body) VALUES (?, 1, ?, ?, ?)",
            [(i, now, f"backlog {i}", f"The backlog service {i} on host web1 is down.") for i in range(1, n + 1)])


def message_rows(n):
    """Alerts as a collector writes them now: the whole message, made once when queued."""
    now = int(time.time() * 1000)
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(now // 1000))

    def message(i):
        subject = base64.b64encode(f"backlog {i}".encode()).decode()
        return (f"From: vardell@web1\r\nTo: root@web1\r\nSubject: =?UTF-8?B?{subject}?=\r\nDate: {date}\r\n"
                f"Message-ID: <{now // 1000}.{i:016x}@web1>\r\nMIME-Version: 1.0\r\nX-Mailer: trelvik 1.0\r\n"
                "Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                f"The backlog service {i} on host web1 is down.\r\n").encode()

    return ("INSERT INTO alert (id, kind, queued_ms, subject, body, message) VALUES (?, 1, ?, ?, '', ?)",
            [(i, now, f"backlog {i}", message(i)) for i in range(1, n + 1)])


ROW_FORMS = {"legacy": legacy_rows, "message": message_rows}
CAPACITY = 10000


def backlog(dpkg, n=1000, form="legacy", env=None, away=False):
    """n alerts left in the outbox (state on disk), then a collector with a quick local relay
    and one new report's alert: drain rate, SMTP sessions, and the new alert's wait. With
    away, a second server entry that never greets: each alert waits for it after the quick
    relay has it, as when one of two relays is away.

    The measurement must not be what slows the drain, so nothing lists the relay's folder or
    reads the outbox while it runs. The relay (smtp_peer.py, mode accept) names its mails
    0001.eml, 0002.eml, ... in the order it takes them, so the drain is over once the last
    name exists (one stat per poll). The new alert is the last mail (the newest alert goes
    last), so its wait is the time from its answer to that name. The mails' own times give
    the rate between the first and the last mail, start-up left out: what a delivery costs."""
    scratch = harness.scratch_dir()
    relay = harness.SmtpPeer(scratch, "accept")
    silent = harness.SmtpPeer(scratch, "hang") if away else None
    servers = [f"127.0.0.1:{relay.port}"] + ([f"127.0.0.1:{silent.port}"] if silent else [])
    state = os.path.join(scratch, "state")
    params = {"mail_servers": ",".join(servers), "hostname": "web1"}
    c = None
    try:
        first = harness.Collector(params=params, services=[(7, "nginx", "Web server")],
                                  binds={"/var/lib/dpkg/lock": dpkg}, state=state).start()
        first.stop()
        db = sqlite3.connect(first.outbox)
        insert, alerts = ROW_FORMS[form](n)
        db.executemany(insert, alerts)
        db.executemany("INSERT INTO delivery (alert_id, entry, server, next_ms) VALUES (?, ?, ?, 0)",
                       [(i, e, server) for i in range(1, n + 1) for e, server in enumerate(servers)])
        db.commit()
        db.close()
        first.cleanup()
        c = harness.Collector(params=params, services=[(7, "nginx", "Web server")],
                              binds={"/var/lib/dpkg/lock": dpkg}, state=state, env=env)

        def mail(k):
            return os.path.join(relay.dir, f"{k:04d}.eml")

        t0 = time.perf_counter()
        c.start()
        cpu_ready = cpu_ns(c.proc.pid)  # start-up, the outbox's rows loaded
        relay_ready = cpu_ns(relay.proc.pid)
        status, _, _ = c.request("POST", body=event(0))
        assert status == 200, status
        posted = time.perf_counter()
        # At most 10,000 alerts wait (README, Bounds): a new alert that finds them all still there
        # pushes out the oldest, which may not have gone yet; then the nth mail is the last.
        expected = None
        while expected is None and time.perf_counter() - t0 < max(120, n / 10):
            if os.path.exists(mail(n + 1)):
                expected = n + 1
            elif n + 1 > CAPACITY and os.path.exists(mail(n)) and not backlog_mail(mail(n)):
                expected = n
            else:
                time.sleep(0.01)
        took = time.perf_counter() - t0
        cpu = cpu_ns(c.proc.pid) - cpu_ready
        relay_cpu = cpu_ns(relay.proc.pid) - relay_ready
        c.cleanup()
        c = None
        delivered = mails_in(relay.dir)
        sessions = relay.connections()
        new_alert = None
        if expected is not None:
            new_alert = took - (posted - t0)
            assert not backlog_mail(mail(expected)), "the new alert was not the last mail"
        # The backlog's own mails (the new alert's comes after them and after its report), by the
        # times the relay stored them: the rate from the first to the last, and the median gap
        # between two mails, which is what one delivery costs (a session's start is one gap in 100).
        backlog_mails = delivered - 1 if expected is not None else delivered
        times = [os.stat(mail(k)).st_mtime_ns / 1e3 for k in range(1, backlog_mails + 1)]
        gaps = sorted(b - a for a, b in zip(times, times[1:]))
        steady = (len(times) - 1) / ((times[-1] - times[0]) / 1e6) if len(times) > 1 and times[-1] > times[0] else 0
        gap = gaps[len(gaps) // 2] if gaps else 0
        rate = min(delivered, n) / took
        waited = f"{new_alert:.1f} s" if new_alert is not None else f"more than {took:.0f} s"
        name = f"backlog of {n} alerts ({form} rows{', a second relay away' if away else ''})"
        per_mail = 1e-3 / max(delivered, 1)
        details = [f"{name} to a local relay: {delivered} mails in {took:.2f} s ({rate:.0f} mails/s; {steady:.0f} "
                   f"mails/s from its first mail to its last, {gap:.0f} µs between two mails) over {sessions} SMTP "
                   f"sessions; collector CPU {cpu_ready / 1e9:.2f} s to start and load, then {cpu * per_mail:.0f} "
                   f"µs a mail (the relay {relay_cpu * per_mail:.0f}); a new report's alert waited {waited} behind it"]
        rows = [{"benchmark": f"{name}: mails/s from the start, and from its first mail to its last (SMTP sessions)",
                 "trelvik": f"{rate:.0f}, {steady:.0f} ({sessions})", "yardstick": "", "ratio": None,
                 "goal": f">= 33/s, <= {max(2, n // 50)}"},
                {"benchmark": f"{name}: µs between two mails (median)", "trelvik": f"{gap:.0f}", "yardstick": "",
                 "ratio": None, "goal": ""},
                {"benchmark": f"a new alert behind {n} ({form}{', one relay away' if away else ''}): s until delivered",
                 "trelvik": waited.removesuffix(" s"), "yardstick": "", "ratio": None, "goal": "<= 30"}]
        return details, rows
    finally:
        if c is not None:
            c.cleanup()
        relay.stop()
        if silent:
            silent.stop()
        shutil.rmtree(scratch, ignore_errors=True)
