"""Prints rows of the module database and alert mails as they arrive."""
import email
import email.header
import email.policy
import os
import sqlite3
import sys
import time

db_path, mail_dir = sys.argv[1:3]
tables = {
    "module_vardell_sys_stat": "time, type, value, service_id",
    "module_vardell_service_event": "time, service_id, name",
    "module_vardell_disk_event": "time, device, name, mount_point, fs_size, used_size, inodes_num, used_inodes",
}
seen = {t: 0 for t in tables}
mails = set()


def show_new():
    try:
        conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5)
        for table, cols in tables.items():
            for row in conn.execute(f"SELECT rowid, {cols} FROM {table} WHERE rowid > ? ORDER BY rowid", (seen[table],)):
                seen[table] = row[0]
                print(f"row  {table:30} {row[1:]}", flush=True)
        conn.close()
    except sqlite3.Error as e:
        print("db:", e, flush=True)
    for name in sorted(os.listdir(mail_dir)):
        if name.endswith(".eml") and name not in mails:
            mails.add(name)
            with open(os.path.join(mail_dir, name), "rb") as f:
                msg = email.message_from_binary_file(f, policy=email.policy.default)
            print(f"mail {name}: To: {msg['To']}  Subject: {msg['Subject']}", flush=True)
            for line in msg.get_content().splitlines():
                print(f"       | {line}", flush=True)



try:
    while True:
        show_new()
        time.sleep(1)
except KeyboardInterrupt:  # Ctrl-C ends the demo
    pass
