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
import unittest

from packaging_support import BUILD, IS_ROOT, SCRATCH, SOURCE, check, run


with open(os.path.join(SOURCE, "tests", "support", "option_listing.txt"), encoding="utf-8") as listing:
    OPTION_LISTING = listing.read()

UNIT = "usr/lib/systemd/system/trelvik.service"
PATH_UNIT = "usr/lib/systemd/system/trelvik.path"
MAKE_CERTIFICATE = "usr/libexec/trelvik/make-certificate"
DATABASE = "/usr/local/ozv/var/modules/vardell/vardell.sqlite3"
MAN = "usr/share/man/man8/trelvik.8.gz"
CTL = "usr/sbin/trelvikctl"
CTL_MAN = "usr/share/man/man8/trelvikctl.8.gz"
LOGROTATE = "etc/logrotate.d/trelvik"
SETTINGS = "etc/trelvik/trelvik.conf"
COPYRIGHT = "usr/share/doc/trelvik/copyright"
CHANGELOG = "usr/share/doc/trelvik/changelog.Debian.gz"
OVERRIDES = "usr/share/lintian/overrides/trelvik"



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
        # postinst makes the first certificate with openssl.
        self.assertIn("openssl", [d.strip() for d in self.field("Depends").split(",")])
        self.assertIn("maintainers", self.field("Maintainer"))
        self.assertEqual(os.path.basename(self.deb), f"trelvik_1.0-1_{self.field('Architecture')}.deb")

    def test_copyright_and_changelog(self):
        with open(os.path.join(self.root, COPYRIGHT)) as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\n", copyright)
        self.assertIn("\nLicense: Expat\n", copyright)
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            self.assertTrue(f.read().startswith("MIT License\n"))
        # gzip -9n: no file name, no time stamp, the best compression.
        with open(os.path.join(self.root, CHANGELOG), "rb") as f:
            raw = f.read()
        self.assertEqual(raw[3] & 0x08, 0, "the gzip header names a file")
        self.assertEqual(raw[4:8], b"\0\0\0\0", "the gzip header carries a time")
        self.assertEqual(raw[8], 2, "not compressed with -9")
        top = gzip.decompress(raw).decode().splitlines()
        # The newest entry names the package's own version and maintainer.
        self.assertEqual(top[0], f"trelvik ({self.field('Version')}) unstable; urgency=medium")
        trailer = next(line for line in top if line.startswith(" -- "))
        self.assertEqual(trailer.split("  ")[0], " -- " + self.field("Maintainer"))

    def test_lintian_finds_no_error_or_warning(self):
        # Every override carries its reason on the comment line above it.
        with open(os.path.join(self.root, OVERRIDES)) as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            if line and not line.startswith("#"):
                self.assertTrue(i > 0 and lines[i - 1].startswith("# ") and len(lines[i - 1]) > 10,
                                f"override without a reason: {line}")
        r = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([l for l in r.stdout.splitlines() if l[:2] in ("E:", "W:")], [])

    def test_depends_on_the_package_of_every_shared_library(self):
        depends = {d.strip().split(" ")[0] for d in self.field("Depends").split(",")}
        for name in ("usr/sbin/trelvik", CTL):
            binary = os.path.join(self.root, name)
            libs = []
            for line in check(["ldd", binary]).splitlines():
                parts = line.split()
                if "=>" in parts and parts[parts.index("=>") + 1].startswith("/"):
                    libs.append(parts[parts.index("=>") + 1])
            self.assertTrue(libs, f"{name} links no shared library")
            for lib in libs:
                owner = owning_package(lib)
                self.assertIn(owner, depends, f"{name}: {lib} comes from {owner}")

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
            CTL: 0o755,
            UNIT: 0o644,
            PATH_UNIT: 0o644,
            MAKE_CERTIFICATE: 0o755,
            MAN: 0o644,
            CTL_MAN: 0o644,
            LOGROTATE: 0o644,
            SETTINGS: 0o600,
            COPYRIGHT: 0o644,
            CHANGELOG: 0o644,
            OVERRIDES: 0o644,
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
            self.assertEqual(f.read().split(), ["/etc/logrotate.d/trelvik", "/etc/trelvik/trelvik.conf"])
        # The folder of the certificate's key and the settings: owner-only, as the package makes it.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "etc/trelvik")).st_mode), 0o700)
        for script in ("postinst", "prerm", "postrm"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.control, script)).st_mode)
            self.assertEqual(mode, 0o755, script)

    def test_binary_is_hardened(self):
        """Debian's hardening, read off the packaged (stripped) binaries' ELF headers."""
        for name in ("usr/sbin/trelvik", CTL):
            with self.subTest(name):
                self.hardened(os.path.join(self.root, name))

    def hardened(self, binary):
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
        r = run([os.path.join(self.root, CTL), "--help"])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("Usage: trelvikctl COMMAND"), r.stdout)
        r = run([os.path.join(self.root, CTL), "--version"])
        self.assertEqual((r.returncode, r.stdout), (0, f"trelvikctl {self.field('Version').split('-')[0]}\n"))

    def test_unit(self):
        with open(os.path.join(self.root, UNIT)) as f:
            text = f.read()
        s = unit_settings(text)
        # Readiness, reload and stop are told to systemd; the watchdog restarts a loop that hangs.
        self.assertEqual(s[("Service", "Type")], ["notify"])
        self.assertEqual(s[("Service", "WatchdogSec")], ["30s"])
        self.assertNotIn(("Service", "NotifyAccess"), s)  # the main process alone
        # /var/lib/trelvik, root only.
        self.assertEqual(s[("Service", "StateDirectory")], ["trelvik"])
        self.assertEqual(s[("Service", "StateDirectoryMode")], ["0700"])
        # /run/trelvik, root only: trelvikctl's control socket, made anew at each start.
        self.assertEqual(s[("Service", "RuntimeDirectory")], ["trelvik"])
        self.assertEqual(s[("Service", "RuntimeDirectoryMode")], ["0700"])
        self.assertNotIn(("Service", "RuntimeDirectoryPreserve"), s)
        self.assertNotIn("256", text)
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

        # systemd's own check of both units, with ExecStart pointed at the unpacked binary.
        folder = os.path.join(SCRATCH, "units")
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, "trelvik.service")
        with open(copy, "w") as f:
            f.write(text.replace("ExecStart=/usr/sbin/trelvik",
                                 "ExecStart=" + os.path.join(self.root, "usr/sbin/trelvik")))
        path_copy = os.path.join(folder, "trelvik.path")
        shutil.copyfile(os.path.join(self.root, PATH_UNIT), path_copy)
        r = run(["systemd-analyze", "--man=no", "verify", path_copy, copy])
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_path_unit_starts_the_collector_once_the_database_exists(self):
        """A package installed before the panel's module: the service's condition only skips the
        start; the path unit, enabled by the package, starts it when the database appears."""
        with open(os.path.join(self.root, PATH_UNIT)) as f:
            s = unit_settings(f.read())
        self.assertEqual(s[("Path", "PathExists")], [DATABASE])
        self.assertEqual(s[("Path", "Unit")], ["trelvik.service"])
        self.assertEqual(s[("Install", "WantedBy")], ["paths.target"])
        with open(os.path.join(self.root, UNIT)) as f:
            self.assertIn(DATABASE, unit_settings(f.read())[("Unit", "ConditionPathExists")])

    def rendered_man_page(self, packaged_path, source):
        """The packaged page, which must be the source's bytes, checked by groff and rendered by man."""
        with gzip.open(os.path.join(self.root, packaged_path), "rb") as f:
            packaged = f.read()
        with open(os.path.join(SOURCE, source), "rb") as f:
            self.assertEqual(packaged, f.read())
        r = run(["groff", "-man", "-ww", "-z"], input=packaged.decode())
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = run(["man", "--warnings", "-l", os.path.join(self.root, packaged_path)],
                env={**os.environ, "MANWIDTH": "200", "MAN_KEEP_FORMATTING": "", "LC_ALL": "C.UTF-8"})
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return r.stdout

    def test_man_page(self):
        page = self.rendered_man_page(MAN, "packaging/trelvik.8")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SIGNALS", "CONFIGURATION",
                        "FILES", "LOG FORMAT", "EXAMPLE"):
            self.assertIn("\n" + section + "\n", page)
        for text in ("set mmonit https://monit:secret@127.0.0.1:8443/collector\n",
                     "set ssl { selfsigned: allow }",
                     "/usr/local/ozv/var/modules/vardell/vardell.sqlite3",
                     "/var/lib/dpkg/lock", "trelvik_port", "mail_servers", "mail_retry_seconds",
                     "/var/lib/trelvik/outbox.sqlite3",
                     "Failed to reload the certificate", "Reopened the module database",
                     "/usr/lib/systemd/system/trelvik.path", "/usr/libexec/trelvik/make-certificate",
                     "Listening for reports", "Refused a request with wrong credentials"):
            self.assertIn(text, page)
        signals = page.split("\nSIGNALS\n", 1)[1].split("\nCONFIGURATION\n", 1)[0]
        for name in ("SIGTERM", "SIGINT", "SIGHUP", "SIGUSR1", "SIGUSR2", "open files"):
            self.assertIn(name, signals)
        self.assertNotIn("copytruncate", page)

    def test_man_page_of_trelvikctl(self):
        page = self.rendered_man_page(CTL_MAN, "packaging/trelvikctl.8")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "EXAMPLES", "SEE ALSO"):
            self.assertIn("\n" + section + "\n", page)
        # Every command the tool lists has its entry.
        r = run([os.path.join(self.root, CTL), "--help"])
        commands = re.findall(r"^  ([a-z-]+)", r.stdout.split("\nCommands:\n", 1)[1], re.MULTILINE)
        self.assertEqual(commands, ["status", "queue", "flush", "mute", "unmute", "resolve", "ack", "test-mail", "check"])
        for command in commands:
            self.assertRegex(page, rf"\n       {command}\b")
        for text in ("/run/trelvik/control.sock", "NO_COLOR", "/var/lib/trelvik/collector.lock", "30 days"):
            self.assertIn(text, page)
        with gzip.open(os.path.join(self.root, MAN), "rb") as f:
            self.assertIn(b"trelvikctl (8)", f.read(), "trelvik(8) does not point at trelvikctl(8)")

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
    def test_install_upgrade_remove_purge_in_a_scratch_root(self):
        """piuparts' rounds with dpkg --root: install a package of a lower version, upgrade to this
        one, remove, purge. After the purge the root is as it was before, and the module's folder
        was never touched. (piuparts itself wants a chroot built from a package mirror.)"""
        old_tree = os.path.join(SCRATCH, "old-deb")
        check(["dpkg-deb", "-R", self.deb, old_tree])
        control_file = os.path.join(old_tree, "DEBIAN", "control")
        with open(control_file) as f:
            control = f.read()
        with open(control_file, "w") as f:
            f.write(re.sub(r"^Version: .*$", "Version: 0.9-1", control, flags=re.MULTILINE))
        old_deb = os.path.join(SCRATCH, "trelvik_0.9-1.deb")
        check(["dpkg-deb", "--root-owner-group", "-b", old_tree, old_deb])

        target = os.path.join(SCRATCH, "dpkg-root")
        admin = os.path.join(target, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        # What a Debian system has before the package comes: systemd's folders, the module's files.
        for d in ("etc/systemd/system", "var/lib/systemd", "var/log", "usr/local/ozv/var/modules/vardell"):
            os.makedirs(os.path.join(target, d), exist_ok=True)
        with open(os.path.join(target, "usr/local/ozv/var/modules/vardell/vardell.sqlite3"), "w") as f:
            f.write("the module's database\n")
        log = os.path.join(SCRATCH, "dpkg.log")
        # DPKG_ROOT, set by --force-script-chrootless, keeps the scripts off the host's systemd
        # and inside the scratch root; the namespace covers the host's logs and /run anyway.
        dpkg = " ".join(["dpkg", f"--root={target}", f"--log={log}", "--force-script-chrootless", "--force-depends"])
        # Every path below the root with its type, mode, owner and size (dpkg's own database aside).
        tree = (f"(cd {target} && find . -path ./var/lib/dpkg -prune -o -printf '%p %y %m %u %s\\n' | sort)")
        module = f"(cd {target}/usr/local/ozv && find . -printf '%p %m %s %T@\\n' | sort; cat var/modules/vardell/*)"
        version = f"dpkg-query --admindir={admin} -W -f '${{Version}} ${{Status}}' trelvik"
        script = "\n".join([
            "set -e", "mount --make-rprivate /", "mount -t tmpfs tmpfs /run", "mount -t tmpfs tmpfs /var/log",
            f"{tree} > {SCRATCH}/tree.before", f"{module} > {SCRATCH}/module.before",
            f"{dpkg} -i {old_deb}",
            f"echo installed=$({version})",
            f"sha256sum < {target}/etc/trelvik/cert.pem > {SCRATCH}/cert.first",
            f"{dpkg} -i {self.deb}",
            f"echo upgraded=$({version})",
            f"sha256sum < {target}/etc/trelvik/cert.pem | cmp -s - {SCRATCH}/cert.first && echo cert=kept",
            f"{target}/usr/sbin/trelvik -help 2>/dev/null && {target}/{CTL} --help >/dev/null && echo help=ok",
            # What the running service and logrotate would have made.
            f"mkdir -m 700 {target}/var/lib/trelvik", f"touch {target}/var/lib/trelvik/outbox",
            f"touch {target}/var/log/trelvik.log {target}/var/log/trelvik.log.1.gz",
            f"{dpkg} -r trelvik",
            f"echo removed=$({version})",
            f"test ! -e {target}/usr/sbin/trelvik && test ! -e {target}/{CTL} && test -e {target}/etc/trelvik/cert.pem"
            f" && test -e {target}/var/lib/trelvik/outbox && test -e {target}/{LOGROTATE} && echo remove=kept",
            f"{dpkg} --purge trelvik",
            f"{tree} > {SCRATCH}/tree.after", f"{module} > {SCRATCH}/module.after",
            "echo purged",
        ])
        r = run(["unshare", "-m", "sh", "-c", script])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        state = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        self.assertEqual(state.get("installed"), "0.9-1 install ok installed")
        self.assertEqual(state.get("upgraded"), "1.0-1 install ok installed")
        self.assertEqual(state.get("cert"), "kept", "the upgrade made a new certificate")
        self.assertEqual(state.get("help"), "ok")
        self.assertEqual(state.get("removed"), "1.0-1 deinstall ok config-files")
        self.assertEqual(state.get("remove"), "kept", "remove took configuration or state")
        self.assertEqual(r.stdout.splitlines()[-1], "purged")
        with open(os.path.join(SCRATCH, "tree.before")) as a, open(os.path.join(SCRATCH, "tree.after")) as b:
            self.assertEqual(b.read().splitlines(), a.read().splitlines(), "left behind after the purge")
        with open(os.path.join(SCRATCH, "module.before")) as a, open(os.path.join(SCRATCH, "module.after")) as b:
            self.assertEqual(b.read(), a.read(), "the module's folder changed")


class InstallLayout(unittest.TestCase):
    def test_cmake_install_follows_the_prefix(self):
        dest = os.path.join(SCRATCH, "destdir")
        shutil.rmtree(dest, ignore_errors=True)
        check(["cmake", "--install", BUILD, "--prefix", "/opt/trelvik"], env={**os.environ, "DESTDIR": dest})
        top = os.path.join(dest, "opt/trelvik")
        self.assertTrue(os.access(os.path.join(top, "sbin/trelvik"), os.X_OK))
        self.assertTrue(os.access(os.path.join(top, "sbin/trelvikctl"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(top, "share/man/man8/trelvik.8.gz")))
        self.assertTrue(os.path.isfile(os.path.join(top, "share/man/man8/trelvikctl.8.gz")))
        self.assertTrue(os.path.isfile(os.path.join(top, "etc/logrotate.d/trelvik")))
        self.assertTrue(os.path.isfile(os.path.join(top, "lib/systemd/system/trelvik.path")))
        self.assertTrue(os.access(os.path.join(top, "libexec/trelvik/make-certificate"), os.X_OK))
        with open(os.path.join(top, "lib/systemd/system/trelvik.service")) as f:
            s = unit_settings(f.read())
        self.assertEqual(s[("Service", "ExecStart")][0].split()[0], "/opt/trelvik/sbin/trelvik")
        # Nothing outside the prefix.
        self.assertEqual(os.listdir(dest), ["opt"])


# One row per maintainer-script call: the script and its arguments, whether systemd runs, the
# certificate beforehand (none, the operator's own, or one the package made) and whether
# deb-systemd-helper finds the unit enabled before; then the commands expected, in order, and
# what is left: /etc/trelvik (mode and entries, None when gone), which certificate, the logs
# in /var/log and whether /var/lib/trelvik is still there.
LOGS = ["trelvik.log", "trelvik.log.1.gz"]
UNIT_NAME = "trelvik.service"
UNIT_NAMES = [UNIT_NAME, "trelvik.path"]  # the service, and the path unit that starts it
BOTH = " ".join(UNIT_NAMES)
RELOAD = "systemctl --system daemon-reload"
HELPER = "deb-systemd-helper"
ENABLE = [c for u in UNIT_NAMES
          for c in (f"{HELPER} unmask {u}", f"{HELPER} --quiet was-enabled {u}", f"{HELPER} enable {u}")]
KEEP_STATE = [c for u in UNIT_NAMES
              for c in (f"{HELPER} unmask {u}", f"{HELPER} --quiet was-enabled {u}", f"{HELPER} update-state {u}")]
MASK = [f"{HELPER} mask {u}" for u in UNIT_NAMES]
PURGE = [c for u in UNIT_NAMES for c in (f"{HELPER} purge {u}", f"{HELPER} unmask {u}")]
MADE = "700:.cert.pem.made-by-package,cert.pem"
SCRIPT_CASES = [
    # name, script, args, systemd, cert, was enabled, calls, /etc/trelvik, certificate, /var/log, state
    ("install without systemd makes a certificate", "postinst", ["configure", ""], False, "none", True,
     ENABLE, MADE, "made", LOGS, True),
    ("install makes a certificate and starts", "postinst", ["configure", ""], True, "none", True,
     ENABLE + [RELOAD, f"deb-systemd-invoke start {BOTH}"], MADE, "made", LOGS, True),
    ("install keeps the operator's certificate", "postinst", ["configure", ""], True, "operator", True,
     ENABLE + [RELOAD, f"deb-systemd-invoke start {BOTH}"], "700:cert.pem", "operator", LOGS, True),
    ("upgrade keeps a disabled unit disabled, restarts", "postinst", ["configure", "0.9-1"], True, "operator", False,
     KEEP_STATE + [RELOAD, f"deb-systemd-invoke restart {BOTH}"], "700:cert.pem", "operator", LOGS, True),
    ("upgrade makes no certificate", "postinst", ["configure", "0.9-1"], True, "none", True,
     ENABLE + [RELOAD, f"deb-systemd-invoke restart {BOTH}"], "700:", "none", LOGS, True),
    ("remove stops", "prerm", ["remove"], True, "made", True,
     [f"deb-systemd-invoke stop trelvik.path {UNIT_NAME}"], MADE, "made", LOGS, True),
    ("remove without systemd", "prerm", ["remove"], False, "made", True, [], MADE, "made", LOGS, True),
    ("upgrade leaves it running", "prerm", ["upgrade", "1.1-1"], True, "made", True, [], MADE, "made", LOGS, True),
    ("remove keeps configuration and state", "postrm", ["remove"], True, "made", True,
     MASK + [RELOAD], MADE, "made", LOGS, True),
    ("purge removes the certificate it made", "postrm", ["purge"], True, "made", True,
     PURGE, None, "none", [], False),
    ("purge keeps the operator's certificate", "postrm", ["purge"], False, "operator", True,
     PURGE, "700:cert.pem", "operator", [], False),
    ("purge keeps a made certificate the operator replaced", "postrm", ["purge"], False, "replaced", True,
     PURGE, "700:cert.pem", "operator", [], False),
]

# The logrotate rule's postrotate script: whether systemd runs, whether the unit is active;
# then the commands expected, in order.
# Never by process name: the unit's main process, or else whatever writes the renamed log.
FUSER = "fuser -s -k -w -USR1 /var/log/trelvik.log.1"
POSTROTATE_CASES = [
    ("systemd runs the collector", True, True,
     ["systemctl is-active -q trelvik.service", "systemctl kill --kill-whom=main -s USR1 trelvik.service"]),
    ("systemd, the unit not running", True, False, ["systemctl is-active -q trelvik.service", FUSER]),
    ("no systemd", False, False, [FUSER]),
]


@unittest.skipUnless(IS_ROOT, "the script runs in a private mount namespace (root)")
class Postrotate(unittest.TestCase):
    """The script runs with stand-ins for systemctl and fuser that only record their calls;
    fuser finds no process, which must not fail the rotation."""

    def test_signals_the_collector_through_systemd_or_directly(self):
        with open(os.path.join(ROOT, LOGROTATE)) as f:
            script = logrotate_rule(f.read())[2]["postrotate"]
        fakes = os.path.join(SCRATCH, "postrotate-bin")
        os.makedirs(fakes, exist_ok=True)
        stand_ins = {
            "systemctl": 'if [ "$1" = is-active ]; then exit "$TRELVIK_ACTIVE"; fi',
            "fuser": "exit 1",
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
    """The scripts run with tmpfs over /run, /etc, /var/log, /var/lib and /usr/local, the
    package's /usr/libexec laid over the host's (for /usr/libexec/trelvik/make-certificate), and with
    stand-ins for systemctl, deb-systemd-helper and deb-systemd-invoke that only record their
    calls; openssl is the real one."""

    @classmethod
    def setUpClass(cls):
        cls.control = CONTROL
        cls.fakes = os.path.join(SCRATCH, "fake-bin")
        os.makedirs(cls.fakes, exist_ok=True)
        tails = {"deb-systemd-helper": 'if [ "$2" = was-enabled ]; then exit "$TRELVIK_WAS_ENABLED"; fi'}
        for name in ("systemctl", "deb-systemd-invoke", "deb-systemd-helper"):
            path = os.path.join(cls.fakes, name)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "$TRELVIK_CALLS"\n{tails.get(name, "")}\n')
            os.chmod(path, 0o755)

    def run_case(self, script, args, systemd, cert, var_log, was_enabled=True, after="", database=True):
        calls = os.path.join(SCRATCH, "calls")
        open(calls, "w").close()
        setup = ["mount --make-rprivate /",
                 # With /run hidden, not even a real systemctl could reach a running systemd.
                 "mount -t tmpfs tmpfs /run", "mount -t tmpfs tmpfs /var/log", "mount -t tmpfs tmpfs /etc",
                 "mount -t tmpfs tmpfs /var/lib", "mkdir -m 700 /var/lib/trelvik", "touch /var/lib/trelvik/outbox",
                 f"mount -t overlay overlay -o lowerdir={ROOT}/usr/libexec:/usr/libexec /usr/libexec",
                 "mount -t tmpfs tmpfs /usr/local"]
        if database:
            setup.append(f"mkdir -p {os.path.dirname(DATABASE)} && echo \"the module's database\" > {DATABASE}")
        if systemd:
            setup.append("mkdir -p /run/systemd/system")
        if cert != "none":
            content = "made by the package" if cert == "made" else "operator's own"
            setup.append(f"mkdir -m 700 /etc/trelvik && echo \"{content}\" > /etc/trelvik/cert.pem")
        if cert in ("made", "replaced"):
            # The checksum postinst keeps of the certificate it made; "replaced": the operator's
            # file has since taken the place of the one made.
            setup.append("echo \"made by the package\" | sha256sum | cut -d' ' -f1"
                         " > /etc/trelvik/.cert.pem.made-by-package")
        for f in var_log:
            setup.append(f"touch /var/log/{f}")
        quoted = " ".join("'" + a + "'" for a in args)
        body = (" && ".join(setup)
                + f" && PATH={self.fakes}:/usr/sbin:/usr/bin:/sbin:/bin {self.control}/{script} {quoted}"
                + "; echo \"exit=$?\""
                + "; if [ -d /etc/trelvik ]; then echo \"etc=$(stat -c %a /etc/trelvik):$(ls -A /etc/trelvik | paste -sd,)\"; fi"
                + "; if grep -q \"operator's own\" /etc/trelvik/cert.pem 2>/dev/null; then echo cert=operator;"
                + " elif [ -e /etc/trelvik/cert.pem ]; then echo cert=made; else echo cert=none; fi"
                + "; echo \"log=$(ls /var/log | tr '\\n' ' ')\""
                + "; if [ -d /var/lib/trelvik ]; then echo state=kept; else echo state=gone; fi"
                + after)
        r = run(["unshare", "-m", "sh", "-c", body],
                env={**os.environ, "TRELVIK_CALLS": calls, "TRELVIK_WAS_ENABLED": "0" if was_enabled else "1"})
        state = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        with open(calls) as f:
            return state, f.read().splitlines(), r.stderr

    def test_scripts(self):
        for (name, script, args, systemd, cert, was_enabled, calls, etc_trelvik, cert_after, var_log,
             state_kept) in SCRIPT_CASES:
            with self.subTest(name):
                state, made, stderr = self.run_case(script, args, systemd, cert, LOGS, was_enabled)
                self.assertEqual(state.get("exit"), "0", stderr)
                self.assertEqual(made, calls)
                self.assertEqual(state.get("etc"), etc_trelvik)
                self.assertEqual(state.get("cert"), cert_after)
                self.assertEqual(state.get("log", "").split(), var_log)
                self.assertEqual(state.get("state"), "kept" if state_kept else "gone")
                if script == "postinst" and systemd and cert_after == "none":
                    self.assertIn("/etc/trelvik/cert.pem does not exist yet", stderr)

    def test_certificate_made_on_first_installation(self):
        """Self-signed for 127.0.0.1 and localhost, key and certificate in one file, root's alone."""
        out = os.path.join(SCRATCH, "made-cert.pem")
        state, _, stderr = self.run_case("postinst", ["configure", ""], False, "none", [],
                                         after=f"; stat -c 'owner=%u:%g mode=%a' /etc/trelvik/cert.pem | tr ' ' '\\n'"
                                               f"; cp /etc/trelvik/cert.pem {out}")
        self.assertEqual(state.get("exit"), "0", stderr)
        self.assertEqual((state.get("owner"), state.get("mode")), ("0:0", "600"))
        text = check(["openssl", "x509", "-in", out, "-noout", "-text"])
        self.assertRegex(text, r"IP Address:127\.0\.0\.1")
        self.assertIn("DNS:localhost", text)
        self.assertIn("TLS Web Server Authentication", text)
        self.assertEqual(run(["openssl", "verify", "-CAfile", out, out]).returncode, 0, "not self-signed")
        # The key in the same file belongs to the certificate.
        key_pub = check(["openssl", "pkey", "-in", out, "-pubout"])
        cert_pub = check(["openssl", "x509", "-in", out, "-noout", "-pubkey"])
        self.assertEqual(key_pub, cert_pub)

    def test_postinst_tells_when_the_module_database_is_missing(self):
        for name, database, told in (("missing", False, True), ("there", True, False)):
            with self.subTest(name):
                state, _, stderr = self.run_case("postinst", ["configure", ""], True, "operator", [],
                                                 database=database)
                self.assertEqual(state.get("exit"), "0", stderr)
                self.assertEqual(f"the vardell module's database {DATABASE} does not exist yet" in stderr, told,
                                 stderr)
                if told:
                    self.assertIn("trelvik.path", stderr)

    def test_unknown_argument_fails(self):
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                state, made, _ = self.run_case(script, ["bogus"], True, "operator", [])
                self.assertEqual(state.get("exit"), "1")
                self.assertEqual(made, [])


if __name__ == "__main__":
    unittest.main()
