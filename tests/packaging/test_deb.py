"""The Debian package and the install layout.

Builds the .deb with cpack from the already built tree, then looks at it from outside:
control fields, contents, the unpacked binary, the unit and the man page. Nothing is
installed on this host: the package is unpacked into a scratch folder, the maintainer
scripts run inside a private mount namespace with tmpfs over /run, /etc and /var/log and
fake systemctl/deb-systemd-invoke that only record their calls, and the real dpkg installs
into a scratch root with its own database. The logrotate rule's postrotate script runs the
same way, with fake systemctl and pkill.

Environment: TRELVIK_BUILD_DIR (the build tree, with CPackConfig.cmake), TRELVIK_SOURCE_DIR,
TRELVIK_SCRATCH (a folder this test may wipe).
"""

import gzip
import os
import re
import shlex
import shutil
import stat
import subprocess
import unittest

BUILD = os.environ["TRELVIK_BUILD_DIR"]
SOURCE = os.environ["TRELVIK_SOURCE_DIR"]
SCRATCH = os.environ["TRELVIK_SCRATCH"]

with open(os.path.join(SOURCE, "tests", "support", "option_listing.txt"), encoding="utf-8") as listing:
    OPTION_LISTING = listing.read()

UNIT = "usr/lib/systemd/system/trelvik.service"
MAN = "usr/share/man/man8/trelvik.8.gz"
LOGROTATE = "etc/logrotate.d/trelvik"

IS_ROOT = os.geteuid() == 0


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def check(cmd, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{cmd} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


def owning_package(path):
    """The package that ships a file; with merged /usr, dpkg knows /lib/... or /usr/lib/..."""
    candidates = []
    for p in (path, os.path.realpath(path)):
        candidates += [p, p.removeprefix("/usr") if p.startswith("/usr/") else "/usr" + p]
    for p in candidates:
        r = run(["dpkg", "-S", p])
        if r.returncode == 0:
            return r.stdout.split(":")[0]
    raise AssertionError(f"no package ships {path}")


def unit_settings(text):
    """The unit's settings as (section, key) -> list of values, comments dropped."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key), []).append(value)
    return settings


def logrotate_rule(text):
    """One logrotate stanza: (its log paths, its directives in order, its scripts by name)."""
    paths, directives, scripts, script = None, [], {}, None
    for raw in text.splitlines():
        line = raw.strip()
        if script is not None:
            if line == "endscript":
                scripts[script[0]] = "\n".join(script[1])
                script = None
            else:
                script[1].append(raw)
        elif not line or line.startswith("#"):
            continue
        elif line.endswith("{"):
            paths = line[:-1].split()
        elif line == "}":
            break
        elif line in ("prerotate", "postrotate", "firstaction", "lastaction", "preremove"):
            script = (line, [])
        else:
            directives.append(line)
    return paths, directives, scripts


DEB = None
ROOT = os.path.join(SCRATCH, "root")
CONTROL = os.path.join(SCRATCH, "control")


def setUpModule():
    """One cpack run for every test: the .deb, unpacked into ROOT, control files in CONTROL."""
    global DEB
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    out = os.path.join(SCRATCH, "cpack")
    check(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"expected one .deb in {out}, found {debs}")
    DEB = os.path.join(out, debs[0])
    check(["dpkg-deb", "-x", DEB, ROOT])
    check(["dpkg-deb", "-e", DEB, CONTROL])


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb, cls.root, cls.control = DEB, ROOT, CONTROL

    def field(self, name):
        return check(["dpkg-deb", "-f", self.deb, name]).strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "trelvik")
        self.assertEqual(self.field("Version"), "1.0-1")
        self.assertEqual(self.field("Architecture"), check(["dpkg", "--print-architecture"]).strip())
        self.assertEqual(self.field("Recommends"), "monit")
        self.assertIn("maintainers", self.field("Maintainer"))
        self.assertEqual(os.path.basename(self.deb), f"trelvik_1.0-1_{self.field('Architecture')}.deb")

    def test_depends_on_the_package_of_every_shared_library(self):
        depends = {d.strip().split(" ")[0] for d in self.field("Depends").split(",")}
        binary = os.path.join(self.root, "usr/sbin/trelvik")
        libs = []
        for line in check(["ldd", binary]).splitlines():
            parts = line.split()
            if "=>" in parts and parts[parts.index("=>") + 1].startswith("/"):
                libs.append(parts[parts.index("=>") + 1])
        self.assertTrue(libs, "the binary links no shared library")
        for lib in libs:
            owner = owning_package(lib)
            self.assertIn(owner, depends, f"{lib} comes from {owner}")

    def test_depends_are_met_on_the_build_host(self):
        for dep in self.field("Depends").split(","):
            name, _, constraint = dep.strip().partition(" ")
            installed = check(["dpkg-query", "-W", "-f", "${Version}", name]).strip()
            if constraint:
                op, version = constraint.strip("()").split()
                self.assertEqual(run(["dpkg", "--compare-versions", installed, op, version]).returncode, 0,
                                 f"{name} {installed} does not satisfy {constraint}")

    def test_contents_and_modes(self):
        expected = {
            "usr/sbin/trelvik": 0o755,
            UNIT: 0o644,
            MAN: 0o644,
            LOGROTATE: 0o644,
        }
        listing = {}
        for line in check(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing[path.removeprefix("./")] = (mode, owner)
        for path, mode in expected.items():
            self.assertIn(path, listing)
            self.assertEqual(listing[path][1], "root/root", path)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, path)).st_mode), mode, path)
        files = {p for p in listing if not p.endswith("/")}
        self.assertEqual(files, set(expected))
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/logrotate.d/trelvik"])
        for script in ("postinst", "prerm", "postrm"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.control, script)).st_mode)
            self.assertEqual(mode, 0o755, script)

    def test_binary_is_hardened(self):
        """Debian's hardening, read off the packaged (stripped) binary's ELF headers."""
        binary = os.path.join(self.root, "usr/sbin/trelvik")
        env = {**os.environ, "LC_ALL": "C"}
        header = check(["readelf", "--file-header", "--wide", binary], env=env)
        self.assertRegex(header, r"Type:\s+DYN\b", "not a position-independent executable (-pie)")
        dynamic = check(["readelf", "--dynamic", "--wide", binary], env=env)
        self.assertTrue(re.search(r"\(BIND_NOW\)", dynamic) or re.search(r"\(FLAGS(_1)?\)\s+Flags:.*\bNOW\b", dynamic),
                        "no immediate binding (-Wl,-z,now)")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", "not a position-independent executable")
        segments = check(["readelf", "--program-headers", "--wide", binary], env=env)
        self.assertTrue(re.search(r"^\s*GNU_RELRO\b", segments, re.MULTILINE), "no read-only relocations (-Wl,-z,relro)")
        symbols = {line.split()[7].split("@")[0]
                   for line in check(["readelf", "--dyn-syms", "--wide", binary], env=env).splitlines()
                   if len(line.split()) >= 8 and line.split()[0].endswith(":")}
        self.assertIn("__stack_chk_fail", symbols, "no stack protector (-fstack-protector-strong)")
        fortified = sorted(s for s in symbols if s.endswith("_chk") and s != "__stack_chk_fail")
        self.assertTrue(fortified, "no fortified libc call (-D_FORTIFY_SOURCE=2)")

    def test_unpacked_binary_answers_help(self):
        binary = os.path.join(self.root, "usr/sbin/trelvik")
        r = run([binary, "-help"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, f"Usage of {binary}:\n" + OPTION_LISTING)

    def test_unit(self):
        with open(os.path.join(self.root, UNIT)) as f:
            text = f.read()
        s = unit_settings(text)
        self.assertEqual(s[("Service", "ExecStart")],
                         ["/usr/sbin/trelvik -log /var/log/trelvik.log -cert /etc/trelvik/cert.pem"])
        # Back after any end that was not asked for; a configuration that keeps failing still
        # gives up after the start limit.
        self.assertEqual(s[("Service", "Restart")], ["always"])
        self.assertEqual(s[("Unit", "StartLimitIntervalSec")], ["10min"])
        self.assertEqual(s[("Unit", "StartLimitBurst")], ["5"])
        # systemctl reload: SIGHUP to the collector itself.
        self.assertEqual(s[("Service", "ExecReload")], ["/bin/kill -HUP $MAINPID"])
        self.assertEqual(s[("Service", "LimitNOFILE")], ["65536"])
        self.assertIn("network.target", s[("Unit", "After")][0].split())
        self.assertEqual(s[("Install", "WantedBy")], ["multi-user.target"])
        self.assertEqual(s[("Unit", "ConditionPathExists")],
                         ["/etc/trelvik/cert.pem", "/usr/local/ozv/var/modules/vardell/vardell.sqlite3"])
        # A graceful stop may take 90 s; systemd must not kill it earlier.
        self.assertGreater(int(s[("Service", "TimeoutStopSec")][0].removesuffix("s")), 90)
        # Runs as root (every /proc/<pid>/exe), and reading those links needs CAP_SYS_PTRACE.
        self.assertNotIn(("Service", "User"), s)
        self.assertIn("CAP_SYS_PTRACE", s[("Service", "CapabilityBoundingSet")][0].split())
        # Settings that give the service its own mount namespace: its /etc/mtab would list bind
        # mounts, and disk events would carry their paths as mount points.
        for key in ("PrivateTmp", "ProtectSystem", "ProtectHome", "PrivateDevices", "ReadWritePaths",
                    "ReadOnlyPaths", "InaccessiblePaths", "ProtectKernelTunables", "ProtectKernelModules",
                    "ProtectKernelLogs", "ProtectControlGroups", "ProtectProc", "ProcSubset",
                    "PrivateMounts", "TemporaryFileSystem", "BindPaths", "BindReadOnlyPaths"):
            self.assertFalse(("Service", key) in s, f"{key} gives the service its own mount table")

        # systemd's own check, with ExecStart pointed at the unpacked binary.
        copy = os.path.join(SCRATCH, "trelvik.service")
        with open(copy, "w") as f:
            f.write(text.replace("ExecStart=/usr/sbin/trelvik",
                                 "ExecStart=" + os.path.join(self.root, "usr/sbin/trelvik")))
        r = run(["systemd-analyze", "--man=no", "verify", copy])
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_man_page(self):
        with gzip.open(os.path.join(self.root, MAN), "rb") as f:
            packaged = f.read()
        with open(os.path.join(SOURCE, "packaging/trelvik.8"), "rb") as f:
            self.assertEqual(packaged, f.read())
        r = run(["groff", "-man", "-ww", "-z"], input=packaged.decode())
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = run(["man", "--warnings", "-l", os.path.join(self.root, MAN)],
                env={**os.environ, "MANWIDTH": "200", "MAN_KEEP_FORMATTING": "", "LC_ALL": "C.UTF-8"})
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        page = r.stdout
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SIGNALS", "CONFIGURATION",
                        "FILES", "LOG FORMAT", "EXAMPLE"):
            self.assertIn("\n" + section + "\n", page)
        for text in ("set mmonit https://monit:secret@127.0.0.1:8443/collector\n",
                     "set ssl { selfsigned: allow }",
                     "/usr/local/ozv/var/modules/vardell/vardell.sqlite3",
                     "/var/lib/dpkg/lock", "trelvik_port", "mail_servers", "mail_retry_seconds",
                     "/var/lib/trelvik/outbox.sqlite3",
                     "Failed to reload the certificate", "Reopened the module database"):
            self.assertIn(text, page)
        signals = page.split("\nSIGNALS\n", 1)[1].split("\nCONFIGURATION\n", 1)[0]
        for name in ("SIGTERM", "SIGINT", "SIGHUP", "SIGUSR1", "SIGUSR2", "open files"):
            self.assertIn(name, signals)
        self.assertNotIn("copytruncate", page)

    def test_logrotate_rule(self):
        with open(os.path.join(self.root, LOGROTATE)) as f:
            paths, directives, scripts = logrotate_rule(f.read())
        self.assertEqual(paths, ["/var/log/trelvik.log"])
        # The file is renamed and the collector told to reopen it: copying and truncating
        # would lose the lines written in between. Until the signal arrives the collector
        # writes to the renamed file, so that one is compressed a rotation later.
        self.assertNotIn("copytruncate", directives)
        self.assertIn("delaycompress", directives)
        self.assertIn("create 0600 root root", directives)
        self.assertEqual(set(scripts), {"postrotate"})

    @unittest.skipUnless(IS_ROOT, "dpkg into a scratch root runs in a private mount namespace (root)")
    def test_dpkg_installs_and_purges_in_a_scratch_root(self):
        target = os.path.join(SCRATCH, "dpkg-root")
        admin = os.path.join(target, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        log = os.path.join(SCRATCH, "dpkg.log")
        # DPKG_ROOT, set by --force-script-chrootless, keeps the scripts off the host's systemd
        # and inside the scratch root; the namespace covers the host's logs and /run anyway.
        dpkg = ["dpkg", f"--root={target}", f"--log={log}", "--force-script-chrootless", "--force-depends"]
        script = "; ".join([
            "set -e", "mount --make-rprivate /", "mount -t tmpfs tmpfs /run", "mount -t tmpfs tmpfs /var/log",
            " ".join(dpkg) + f" -i {self.deb}",
            f"echo mode=$(stat -c %a {target}/etc/trelvik)",
            f"{target}/usr/sbin/trelvik -help 2>/dev/null && echo help=ok",
            f"mkdir -p {target}/var/log", f"touch {target}/var/log/trelvik.log",
            " ".join(dpkg) + " --purge trelvik",
            f"test ! -e {target}/usr/sbin/trelvik", f"test ! -e {target}/{UNIT}",
            f"test ! -e {target}/{LOGROTATE}", f"test ! -e {target}/etc/trelvik",
            f"test ! -e {target}/var/log/trelvik.log", "echo purged",
        ])
        r = run(["unshare", "-m", "sh", "-c", script])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn("mode=700", lines)
        self.assertIn("help=ok", lines)
        self.assertEqual(lines[-1], "purged")


class InstallLayout(unittest.TestCase):
    def test_cmake_install_follows_the_prefix(self):
        dest = os.path.join(SCRATCH, "destdir")
        shutil.rmtree(dest, ignore_errors=True)
        check(["cmake", "--install", BUILD, "--prefix", "/opt/trelvik"], env={**os.environ, "DESTDIR": dest})
        top = os.path.join(dest, "opt/trelvik")
        self.assertTrue(os.access(os.path.join(top, "sbin/trelvik"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(top, "share/man/man8/trelvik.8.gz")))
        self.assertTrue(os.path.isfile(os.path.join(top, "etc/logrotate.d/trelvik")))
        with open(os.path.join(top, "lib/systemd/system/trelvik.service")) as f:
            s = unit_settings(f.read())
        self.assertEqual(s[("Service", "ExecStart")][0].split()[0], "/opt/trelvik/sbin/trelvik")
        # Nothing outside the prefix.
        self.assertEqual(os.listdir(dest), ["opt"])


# One row per maintainer-script call: the script and its arguments, whether systemd runs and
# whether the certificate exists beforehand (a log and a rotated log always do); then the
# commands expected, in order, and what is left in /etc/trelvik and /var/log.
LOGS = ["trelvik.log", "trelvik.log.1.gz"]
RELOAD = "systemctl --system daemon-reload"
SCRIPT_CASES = [
    # name, script, args, systemd, cert, calls, /etc/trelvik, /var/log
    ("install without systemd", "postinst", ["configure", ""], False, False,
     [], "700", LOGS),
    ("install, no certificate yet", "postinst", ["configure", ""], True, False,
     [RELOAD, "systemctl --system enable trelvik.service"], "700", LOGS),
    ("install with certificate", "postinst", ["configure", ""], True, True,
     [RELOAD, "systemctl --system enable trelvik.service", "deb-systemd-invoke start trelvik.service"],
     "700+cert", LOGS),
    ("upgrade keeps enablement, restarts", "postinst", ["configure", "0.9-1"], True, True,
     [RELOAD, "deb-systemd-invoke restart trelvik.service"], "700+cert", LOGS),
    ("upgrade without certificate", "postinst", ["configure", "0.9-1"], True, False,
     [RELOAD], "700", LOGS),
    ("remove stops", "prerm", ["remove"], True, False,
     ["deb-systemd-invoke stop trelvik.service"], None, LOGS),
    ("remove without systemd", "prerm", ["remove"], False, False, [], None, LOGS),
    ("upgrade leaves it running", "prerm", ["upgrade", "1.1-1"], True, True, [], "700+cert", LOGS),
    ("after remove", "postrm", ["remove"], True, False, [RELOAD], None, LOGS),
    ("purge", "postrm", ["purge"], True, False,
     ["systemctl --system disable trelvik.service", RELOAD], None, []),
    ("purge keeps the operator's certificate", "postrm", ["purge"], False, True, [], "700+cert", []),
]


# The logrotate rule's postrotate script: whether systemd runs, whether the unit is active;
# then the commands expected, in order.
POSTROTATE_CASES = [
    ("systemd runs the collector", True, True,
     ["systemctl is-active -q trelvik.service", "systemctl kill --kill-whom=main -s USR1 trelvik.service"]),
    ("systemd, the unit not running", True, False,
     ["systemctl is-active -q trelvik.service", "pkill -USR1 -x trelvik"]),
    ("no systemd", False, False, ["pkill -USR1 -x trelvik"]),
]


@unittest.skipUnless(IS_ROOT, "the script runs in a private mount namespace (root)")
class Postrotate(unittest.TestCase):
    """The script runs with stand-ins for systemctl and pkill that only record their calls;
    pkill finds no process, which must not fail the rotation."""

    def test_signals_the_collector_through_systemd_or_directly(self):
        with open(os.path.join(ROOT, LOGROTATE)) as f:
            script = logrotate_rule(f.read())[2]["postrotate"]
        fakes = os.path.join(SCRATCH, "postrotate-bin")
        os.makedirs(fakes, exist_ok=True)
        stand_ins = {
            "systemctl": 'if [ "$1" = is-active ]; then exit "$TRELVIK_ACTIVE"; fi',
            "pkill": "exit 1",
        }
        for name, tail in stand_ins.items():
            with open(os.path.join(fakes, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "$TRELVIK_CALLS"\n{tail}\n')
            os.chmod(os.path.join(fakes, name), 0o755)
        calls = os.path.join(SCRATCH, "postrotate-calls")
        for name, systemd, active, expected in POSTROTATE_CASES:
            with self.subTest(name):
                open(calls, "w").close()
                setup = "mount --make-rprivate / && mount -t tmpfs tmpfs /run"
                if systemd:
                    setup += " && mkdir -p /run/systemd/system"
                body = f"{setup} && PATH={fakes}:/usr/sbin:/usr/bin:/sbin:/bin sh -c {shlex.quote(script)}"
                r = run(["unshare", "-m", "sh", "-c", body],
                        env={**os.environ, "TRELVIK_CALLS": calls, "TRELVIK_ACTIVE": "0" if active else "3"})
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(calls) as f:
                    self.assertEqual(f.read().splitlines(), expected)


@unittest.skipUnless(IS_ROOT, "the maintainer scripts run in a private mount namespace (root)")
class MaintainerScripts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.control = CONTROL
        cls.fakes = os.path.join(SCRATCH, "fake-bin")
        os.makedirs(cls.fakes, exist_ok=True)
        for name in ("systemctl", "deb-systemd-invoke"):
            path = os.path.join(cls.fakes, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "$TRELVIK_CALLS"\n')
            os.chmod(path, 0o755)

    def run_case(self, script, args, systemd, cert, var_log):
        calls = os.path.join(SCRATCH, "calls")
        open(calls, "w").close()
        setup = ["mount --make-rprivate /",
                 # With /run hidden, not even a real systemctl could reach a running systemd.
                 "mount -t tmpfs tmpfs /run", "mount -t tmpfs tmpfs /var/log", "mount -t tmpfs tmpfs /etc"]
        if systemd:
            setup.append("mkdir -p /run/systemd/system")
        if cert:
            setup.append("mkdir -m 700 /etc/trelvik && touch /etc/trelvik/cert.pem")
        for f in var_log:
            setup.append(f"touch /var/log/{f}")
        quoted = " ".join("'" + a + "'" for a in args)
        body = (" && ".join(setup)
                + f" && PATH={self.fakes}:/usr/sbin:/usr/bin:/sbin:/bin {self.control}/{script} {quoted}"
                + "; echo \"exit=$?\""
                + "; if [ -d /etc/trelvik ]; then echo \"etc=$(stat -c %a /etc/trelvik)$(ls /etc/trelvik | sed 's/^cert.pem$/+cert/')\"; fi"
                + "; echo \"log=$(ls /var/log | tr '\\n' ' ')\"")
        r = run(["unshare", "-m", "sh", "-c", body], env={**os.environ, "TRELVIK_CALLS": calls})
        state = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        with open(calls) as f:
            return state, f.read().splitlines(), r.stderr

    def test_scripts(self):
        for name, script, args, systemd, cert, calls, etc_trelvik, var_log in SCRIPT_CASES:
            with self.subTest(name):
                state, made, stderr = self.run_case(script, args, systemd, cert, LOGS)
                self.assertEqual(state.get("exit"), "0", stderr)
                self.assertEqual(made, calls)
                self.assertEqual(state.get("etc"), etc_trelvik)
                self.assertEqual(state.get("log", "").split(), var_log)
                if script == "postinst" and systemd and not cert:
                    self.assertIn("/etc/trelvik/cert.pem does not exist yet", stderr)

    def test_unknown_argument_fails(self):
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                state, made, _ = self.run_case(script, ["bogus"], True, True, [])
                self.assertEqual(state.get("exit"), "1")
                self.assertEqual(made, [])


if __name__ == "__main__":
    unittest.main()
