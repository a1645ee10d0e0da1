"""Alert mail as a stock SpamAssassin (Debian's package, the rules it ships, local tests only)
scores it: every alert well below the usual threshold of 5, under 2.0, in English and Russian,
in each form the collector sends it: 8bit, 7bit and quoted-printable bodies, a subject folded
into several encoded words, a body line too long for anything but quoted-printable.

Each collector sends through two relays at once: the mail catcher, which offers 8BITMIME, and
a peer that does not, which gets the 7-bit form of the same message. SpamAssassin scores every
message the relays took, as the collector sent it, in one run: without a network (a namespace of
its own with only lo, down), with its home in a scratch folder and every folder it might write
to an overlay whose changes stay in that namespace.
"""
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest

from harness import REPORT, Collector, MailCatcher, SmtpPeer, process_event, scratch_dir

HOST = "web1.example.net"
# A label that makes the subject too long for one encoded word, and one that makes a body line
# longer than 998 octets, so the body goes quoted-printable on every relay.
LONG_LABEL = "Customer web shop (PHP-FPM pool shop-prod behind the nginx TLS front end) for the spring sale"
HUGE_LABEL = "PHP-FPM pools " + ", ".join(f"tenant-{i:03d}" for i in range(90))
SERVICES = [(7, "nginx", "Web server"), (8, "mysql", LONG_LABEL), (9, "php-fpm", HUGE_LABEL)]
THRESHOLD = 2.0

RULES = "/usr/share/spamassassin"
# The lines the relays put before the message they took: not the collector's, not scored.
RELAY_LINES = (b"X-Envelope-From: ", b"X-Envelope-To: ", b"X-Mail-Options: ", b"X-TLS: ")
MARK = "trelvik-spam-score"


def event_at(body, t):
    """A report body with its event at time t."""
    return re.sub(rb"<event><collected_sec>\d+<", b"<event><collected_sec>%d<" % t, body)


def about(body, service):
    """A report body whose event is about service instead of nginx."""
    return body.replace(b"<service>nginx</service>", b"<service>%s</service>" % service.encode())


def as_sent(raw):
    """The message as the collector sent it: without the lines the relay put before it."""
    lines = raw.split(b"\r\n")
    while lines and lines[0].startswith(RELAY_LINES):
        lines.pop(0)
    return b"\r\n".join(lines)


def spam_scores(paths, folder):
    """For each message file, in order, from one run of SpamAssassin: the Message-ID as it read
    it, the score (the points of the rules hit, added up) and the rules hit, [(rule, points)].

    The rules are the package's own (a later sa-update on the host would not change them), with
    the site configuration in /etc/spamassassin as the package installs it."""
    home = os.path.join(folder, "sa-home")
    os.makedirs(home)
    # SpamAssassin tries the passwd entry's home and its state folder before $HOME for files
    # of its own: overlays, so that what it writes there stays in the namespace.
    lines = ["set -e", "mount --make-rprivate /", "mount -t tmpfs tmpfs /tmp"]
    for i, d in enumerate(sorted({pwd.getpwuid(os.getuid()).pw_dir, "/var/lib/spamassassin"})):
        if d == "/" or not os.path.isdir(d):
            continue
        lines += [f"mkdir -p /tmp/o{i}/upper /tmp/o{i}/work",
                  f"mount -t overlay overlay -o lowerdir={shlex.quote(d)},upperdir=/tmp/o{i}/upper,"
                  f"workdir=/tmp/o{i}/work {shlex.quote(d)}"]
    args = ["spamassassin", "--local", "--test-mode", "--nocreate-prefs", f"--configpath={RULES}",
            # The report once, at the end of each message; a message found to be spam neither
            # wrapped in a report of its own nor given one in its header.
            "--cf=use_bayes 0", "--cf=report_safe 0", "--cf=clear_headers", "--cf=clear_report_template",
            # The field's value ends in its line break: last on the line.
            f"--cf=report {MARK} _SCORE_ _TESTSSCORES(,)_ _HEADER(Message-ID)_", *paths]
    lines.append("exec " + " ".join(shlex.quote(a) for a in args))
    env = dict(os.environ, HOME=home)
    run = subprocess.run(["unshare", "-m", "-n", "sh", "-c", "\n".join(lines)], capture_output=True, env=env,
                         timeout=120)
    if run.returncode != 0:
        raise RuntimeError(f"spamassassin exited with {run.returncode}: {run.stderr.decode(errors='replace')}")
    out = []
    for line in run.stdout.decode(errors="replace").splitlines():
        if not line.startswith(MARK + " "):
            continue
        _, _, tests, message_id = line.split(" ", 3)
        hits = [(name, float(points)) for name, _, points in (t.partition("=") for t in tests.split(",")) if points]
        out.append((message_id, round(sum(p for _, p in hits), 3), hits))
    if len(out) != len(paths):
        raise RuntimeError(f"spamassassin scored {len(out)} of {len(paths)} messages:\n"
                           f"{run.stderr.decode(errors='replace')[-3000:]}")
    return out


class SpamScoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(RULES, "50_scores.cf")):
            raise RuntimeError(f"no rules in {RULES}: Debian's spamassassin is installed by scripts/install-deps")
        cls.dir = scratch_dir()
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.mails = []  # (what it is, the message as sent)
        started = time.monotonic()
        cls.gather("en_US", ["mysql", "php-fpm"])
        cls.gather("ru_RU", [])
        gathered = time.monotonic()
        # Two more in the same run, to show the rules at work on these messages: the first alert
        # without its Date and Message-ID fields, and with the test text that every filter
        # takes for spam (GTUBE) as its body.
        raw = cls.mails[0][1]
        head = raw.split(b"\r\n\r\n", 1)[0]
        controls = [re.sub(rb"\r\n(Date|Message-ID): [^\r]*", b"", raw, count=2),
                    head + b"\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n"]
        paths = []
        for i, text in enumerate([m for _, m in cls.mails] + controls):
            paths.append(os.path.join(cls.dir, f"{i:02d}.eml"))
            with open(paths[-1], "wb") as f:
                f.write(text)
        *cls.scores, cls.without_fields, cls.gtube = spam_scores(paths, cls.dir)
        print(f"\n  {len(cls.mails)} mails sent in {gathered - started:.1f} s, "
              f"scored in {time.monotonic() - gathered:.1f} s", file=sys.stderr)
        for (what, _), (_, score, hits) in zip(cls.mails, cls.scores):
            print(f"  {score:6.3f}  {what}: {' '.join(f'{n}={p:g}' for n, p in hits)}", file=sys.stderr)

    @classmethod
    def gather(cls, locale, also_down):
        """Mail from one collector in locale: the agent's silence and its end, nginx down and
        started, a disk alert, and one more alert for each service in also_down."""
        folder = scratch_dir()
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        catcher = MailCatcher(folder)
        cls.addClassCleanup(catcher.stop)
        seven_bit = SmtpPeer(folder, "seven_bit")
        cls.addClassCleanup(seven_bit.stop)
        # The host's package manager at work would make the collector drop events.
        dpkg = os.path.join(folder, "dpkg-lock")
        open(dpkg, "w").close()
        params = {"mail_servers": f"127.0.0.1:{catcher.port},127.0.0.1:{seven_bit.port}", "hostname": HOST,
                  "agent_silence_seconds": "2"}
        c = Collector(params=params, services=SERVICES, settings_output=locale + "\n",
                      binds={"/var/lib/dpkg/lock": dpkg})
        try:
            c.start()
            # Silent from the start: the silence alert comes before any report.
            if len(catcher.messages(1, timeout=30)) != 1:
                raise AssertionError(f"no silence alert\n{c.log_text()[-3000:]}")
            now = int(time.time())
            bodies = [process_event(now - 60, running=False), process_event(now - 30, running=True),
                      event_at(REPORT, now - 20)]
            bodies += [about(process_event(now - 10, running=False), s) for s in also_down]
            for body in bodies:
                status, _, answer = c.request("POST", body=body)
                if (status, answer) != (200, b""):
                    raise AssertionError(f"report answered {status} {answer!r}")
            # Every alert through both relays but the disk alert, which goes through the first
            # that takes it; "resumed" at the first report.
            want = 4 + len(also_down)
            got = [catcher.messages(want + 1, timeout=30), seven_bit.messages(want, timeout=30)]
            if len(got[0]) < want + 1 or len(got[1]) < want:
                raise AssertionError(f"mail missing: {[len(g) for g in got]}\n{c.log_text()[-3000:]}")
        finally:
            c.cleanup()
        for relay, mails in zip(("8BITMIME", "7-bit"), got):
            for m in mails:
                cls.mails.append((f"{locale} via {relay} relay, {str(m['Subject'])[:60]}", as_sent(m.raw)))

    def test_every_alert_scores_below_two(self):
        for (what, raw), (message_id, score, hits) in zip(self.mails, self.scores):
            with self.subTest(what):
                self.assertIn(f"Message-ID: {message_id}\r\n".encode(), raw, "scored in the order given")
                self.assertLess(score, THRESHOLD,
                                f"{what}: {score}\nrules hit: {hits}\n{raw.decode(errors='replace')[:3000]}")

    def test_every_form_was_scored(self):
        # What the scores above stand for: each locale in 8bit and 7-bit form, both kinds of
        # 7-bit transfer encoding, a subject of several encoded words, a body line that only
        # quoted-printable can carry.
        forms = {}
        for what, raw in self.mails:
            head = raw.split(b"\r\n\r\n", 1)[0]
            encoding = re.search(rb"\r\nContent-Transfer-Encoding: (\S+)(\r\n|$)", head).group(1).decode()
            forms.setdefault(what.split(" ", 1)[0], set()).add(encoding)
        self.assertEqual(forms, {"en_US": {"8bit", "7bit", "quoted-printable"}, "ru_RU": {"8bit", "quoted-printable"}})
        words = [len(re.findall(rb"=\?UTF-8\?B\?", re.search(rb"\r\nSubject: .*?\r\n(?! )", raw, re.S).group(0)))
                 for _, raw in self.mails]
        self.assertGreaterEqual(max(words), 3)
        unfolded = [raw.split(b"\r\n\r\n", 1)[1].replace(b"=\r\n", b"") for _, raw in self.mails]
        self.assertTrue(any(len(line) > 998 for body in unfolded for line in body.split(b"\r\n")))

    def test_the_rules_are_at_work(self):
        # Were they not, every alert would pass above.
        self.assertTrue({"MISSING_DATE", "MISSING_MID"} <= {name for name, _ in self.without_fields[2]},
                        self.without_fields)
        self.assertGreater(self.gtube[1], 5.0, self.gtube)


if __name__ == "__main__":
    unittest.main()
