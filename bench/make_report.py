#!/usr/bin/python3
"""Builds the status reports the benchmarks post and parse, from real Monit 5.33 reports.

The services are taken from tests/mmonit/data/no_event.xml (captured from a running agent)
and repeated under other names with other figures, so the shape, element order, value
widths and the ISO-8859-1 declaration stay the agent's own:

  report   — 20 services: the system, 10 processes, 4 filesystems, 3 remote hosts, a file
             and a program; no event.
  padded N — the 20-service report with line feeds before "</services>", to exactly N bytes.
  known    — the names of KNOWN, one a line.
  big N    — the same 20 services, then further processes the module does not know, then
             line feeds before "</services>", to exactly N bytes.

The names of the known processes and hosts are in KNOWN; the parse and POST benchmarks put
them into the module's service table, so every report stores 22 samples (system CPU and memory, CPU and
memory of each process; Monit reports no CPU or memory for a remote host).
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "tests", "mmonit", "data", "no_event.xml")

PROCESSES = ["nginx", "php-fpm", "mysqld", "postfix", "dovecot", "sshd", "cron", "named", "redis-server",
             "memcached"]
FILESYSTEMS = ["rootfs", "dev/vda1", "boot", "home"]
HOSTS = ["backup.example.net", "mail.example.net", "dns.example.net"]
KNOWN = PROCESSES + HOSTS
SAMPLES_PER_REPORT = 2 + 2 * len(PROCESSES)


def _pieces():
    with open(SOURCE, "rb") as f:
        doc = f.read()
    start = doc.index(b"<services>") + len(b"<services>")
    end = doc.index(b"</services>")
    services = {}
    for m in re.finditer(rb'<service name="([^"]*)">.*?</service>', doc[start:end], re.S):
        services[m.group(1).decode()] = m.group(0)
    return doc[:start], services, doc[end:]


def _set(xml, tag, value):
    """Replaces the text of the first <tag> element."""
    return re.sub(rb"<" + tag + rb">[^<]*</" + tag + rb">", b"<" + tag + b">" + value + b"</" + tag + b">", xml,
                  count=1)


def _named(xml, name):
    return re.sub(rb'<service name="[^"]*">', b'<service name="' + name.encode() + b'">', xml, count=1)


def _process(template, name, i):
    xml = _named(template, name)
    xml = _set(xml, rb"pid", str(1200 + 37 * i).encode())
    xml = _set(xml, rb"kilobyte", str(10240 + 4096 * (i % 50)).encode())
    xml = _set(xml, rb"kilobytetotal", str(20480 + 8192 * (i % 50)).encode())
    xml = re.sub(rb"<percent>-1.0</percent><percenttotal>-1.0</percenttotal>",
                 b"<percent>%.1f</percent><percenttotal>%.1f</percenttotal>" % (0.3 + i % 7, 0.2 + i % 5), xml)
    return xml


def _host(template, name, i):
    xml = _named(template, name)
    xml = _set(xml, rb"status", b"0")
    xml = _set(xml, rb"hostname", name.encode())
    xml = _set(xml, rb"portnumber", str((443, 25, 53)[i % 3]).encode())
    xml = _set(xml, rb"responsetime", b"0.000%d21" % (i + 1))
    # A remote host is pinged as well as connected to.
    return xml.replace(b"<port>", b"<icmp><type>Ping</type><responsetime>0.000%d45</responsetime></icmp><port>"
                       % (i + 1), 1)


def services_20():
    _, s, _ = _pieces()
    out = [_named(s["testhost"], "web1")]
    out += [_process(s["sleeper"], name, i) for i, name in enumerate(PROCESSES)]
    out += [_named(s["rootfs"], name) for name in FILESYSTEMS]
    out += [_host(s["unreachable"], name, i) for i, name in enumerate(HOSTS)]
    out += [s["hosts"], s["truecheck"]]
    return out


def report():
    head, _, tail = _pieces()
    return head + b"".join(services_20()) + tail


def big(size):
    head, s, tail = _pieces()
    body = services_20()
    used = len(head) + len(tail) + sum(len(x) for x in body)
    i = 0
    while True:
        extra = _process(s["sleeper"], f"worker-{i:05d}", i)
        if used + len(extra) > size:
            break
        body.append(extra)
        used += len(extra)
        i += 1
    doc = head + b"".join(body) + b"\n" * (size - used) + tail
    assert len(doc) == size
    return doc


def padded(size):
    head, _, tail = _pieces()
    body = b"".join(services_20())
    fill = size - len(head) - len(body) - len(tail)
    if fill < 0:
        raise ValueError(f"the 20-service report alone is more than {size} bytes")
    return head + body + b"\n" * fill + tail


KINDS = {"report": lambda size: report(), "big": big, "padded": padded}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("kind", choices=["report", "big", "padded", "known"])
    p.add_argument("--size", type=int, default=511_999, help="bytes of a big or padded report (default 511999)")
    p.add_argument("-o", "--output", help="file to write (default: standard output)")
    a = p.parse_args()
    if a.kind == "known":
        doc = "".join(n + "\n" for n in KNOWN).encode()
    else:
        doc = KINDS[a.kind](a.size)
    if a.output:
        with open(a.output, "wb") as f:
            f.write(doc)
    else:
        sys.stdout.buffer.write(doc)


if __name__ == "__main__":
    main()
