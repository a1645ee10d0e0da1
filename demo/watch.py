"""Prints what the demo's collector does, as it happens: event rows and alert mails in full,
samples condensed to one line per report, and the collector's WARN and ERROR log lines.
Each line starts with the seconds since the demo started.

Usage: watch.py [--since EPOCH] [--seconds N] DB MAIL_DIR LOG   (N > 0: stop after N seconds)
"""
import argparse
import email
import email.policy
import os
import sqlite3
import time

parser = argparse.ArgumentParser()
parser.add_argument("--since", type=float, default=time.time())
parser.add_argument("--seconds", type=float, default=0)
parser.add_argument("db")
parser.add_argument("mail_dir")
parser.add_argument("log")
args = parser.parse_args()

EVENTS = {
    "module_vardell_service_event": "time, service_id, name",
    "module_vardell_disk_event": "time, device, name, mount_point, fs_size, used_size, inodes_num, used_inodes",
}
seen = {t: 0 for t in list(EVENTS) + ["module_vardell_sys_stat"]}
mails = set()
log_offset = 0
labels = {}


def say(kind, text):
    print(f"+{time.time() - args.since:3.0f} s  {kind:7} {text}", flush=True)


def show_rows(conn):
    if not labels:
        labels.update(conn.execute("SELECT id, label FROM module_vardell_service").fetchall())
    for table, cols in EVENTS.items():
        for row in conn.execute(f"SELECT rowid, {cols} FROM {table} WHERE rowid > ? ORDER BY rowid", (seen[table],)):
            seen[table] = row[0]
            say("EVENT", f"{table}: {row[1:]}")
    # Samples: one line per report time, the system's and each service's CPU and memory.
    reports = {}
    for rowid, t, kind, value, service in conn.execute(
            "SELECT rowid, time, type, value, service_id FROM module_vardell_sys_stat WHERE rowid > ? ORDER BY rowid",
            (seen["module_vardell_sys_stat"],)):
        seen["module_vardell_sys_stat"] = rowid
        who = labels.get(service, f"service {service}") if service is not None else "system"
        part = reports.setdefault(t, {}).setdefault(who, {})
        part[kind] = value
    for t, parts in sorted(reports.items()):
        text = "; ".join(f"{who} CPU {p.get('CPU_USAGE', 0):.1f}% mem {p.get('MAINMEM_USAGE', 0) / 1024:.0f} MiB"
                         for who, p in parts.items())
        say("samples", f"{sum(len(p) for p in parts.values())} rows: {text}")


def show_mails():
    if not os.path.isdir(args.mail_dir):
        return
    for name in sorted(os.listdir(args.mail_dir)):
        if name.endswith(".eml") and name not in mails:
            mails.add(name)
            with open(os.path.join(args.mail_dir, name), "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.default)
            say("MAIL", f"To: {msg['To']}  Subject: {msg['Subject']}")
            for line in msg.get_content().splitlines():
                print(f"                 | {line}", flush=True)


def show_log():
    """The collector's WARN and ERROR lines, and the line that says it listens."""
    global log_offset
    try:
        with open(args.log, "rb") as f:
            f.seek(log_offset)
            data = f.read()
    except FileNotFoundError:
        return
    end = data.rfind(b"\n") + 1
    log_offset += end
    for line in data[:end].decode(errors="replace").splitlines():
        if " level=WARN " in line or " level=ERROR " in line or 'msg="Listening for reports"' in line:
            say("LOG", line.split(" ", 1)[1] if line.startswith("time=") else line)


def show_new():
    show_log()
    try:
        conn = sqlite3.connect(f"file:{args.db}?mode=ro", uri=True, timeout=5)
        try:
            show_rows(conn)
        finally:
            conn.close()
    except sqlite3.Error as e:
        say("db", str(e))
    show_mails()


try:
    while args.seconds <= 0 or time.time() - args.since < args.seconds:
        show_new()
        time.sleep(1)
    show_new()
except KeyboardInterrupt:  # Ctrl-C ends the demo
    pass
