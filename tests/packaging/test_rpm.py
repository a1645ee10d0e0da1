"""The RPM package for EL9 (packaging/rpm/trelvik.spec), built here with Debian's rpmbuild against
this machine's libraries: its files, modes, scriptlets and layout, and rpmlint with no error.

Debian's rpm lacks the macros of EL9's systemd-rpm-macros and cmake-rpm-macros; el9.macros
stands in for them, and its %cmake configures as the release stage does, so that (with the
same ccache and CCACHE_BASEDIR at the unpacked sources) the build costs cache hits, not a
second optimised compile: ccache leaves the locale out of its hash, since rpmbuild sets
LANG=C where scripts/test may run with another. The scriptlets run in a private mount namespace
with tmpfs over /etc and the package's /usr/libexec laid over the host's; nothing is installed
on this host.

Environment: TRELVIK_BUILD_DIR (the build tree), TRELVIK_SOURCE_DIR, TRELVIK_SCRATCH (a folder
this test may wipe), JOBS (compile jobs).
"""

import os
import re
import shutil
import subprocess
import unittest

from packaging_support import BUILD, IS_ROOT, SCRATCH, SOURCE, check, run

RECIPE = os.path.join(SOURCE, "packaging/rpm/trelvik.spec")
RPMLINTRC = os.path.join(SOURCE, "packaging/rpm/trelvik.rpmlintrc")
MACROS = os.path.join(SOURCE, "tests/packaging/el9.macros")


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.MULTILINE).group(1)


RPM = None
TOP = os.path.join(SCRATCH, "rpmbuild")


def setUpModule():
    """The source tarball (cpack's source package, Source0 of trelvik.spec), then rpmbuild -bb."""
    global RPM
    shutil.rmtree(SCRATCH, ignore_errors=True)
    sources = os.path.join(TOP, "SOURCES")
    os.makedirs(sources)
    check(["cpack", "--config", os.path.join(BUILD, "CPackSourceConfig.cmake"), "-B", sources])
    version = project_version()
    env = {**os.environ, "CCACHE_BASEDIR": os.path.join(TOP, "BUILD", f"trelvik-{version}"), "CCACHE_DEPEND": "1",
           "CCACHE_SLOPPINESS": "pch_defines,time_macros,include_file_mtime,include_file_ctime,locale"}
    # --nodeps: the BuildRequires name EL9's packages, which Debian's rpm database does not hold.
    r = run(["rpmbuild", "-bb", "--nodeps", "--define", f"_topdir {TOP}", "--define",
             f"trelvik_jobs {os.environ.get('JOBS') or os.cpu_count()}", "--load", MACROS, RECIPE], env=env)
    if r.returncode != 0:
        raise AssertionError(f"rpmbuild failed ({r.returncode}):\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}")
    rpms = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(TOP, "RPMS")) for f in fs if f.endswith(".rpm")]
    if len(rpms) != 1:
        raise AssertionError(f"expected one .rpm, found {rpms}")
    RPM = rpms[0]


def unpacked():
    """The package's files, unpacked once into a scratch folder."""
    tree = os.path.join(SCRATCH, "rpm-root")
    if not os.path.isdir(tree):
        os.makedirs(tree)
        subprocess.run(f"rpm2cpio {RPM} | cpio -idm --quiet", shell=True, cwd=tree, check=True)
    return tree


def query(fmt):
    return check(["rpm", "-qp", "--qf", fmt, RPM])


class RpmPackage(unittest.TestCase):
    def test_header(self):
        self.assertEqual(query("%{NAME} %{VERSION} %{LICENSE}"), f"trelvik {project_version()} MIT")
        with open(RECIPE) as f:
            recipe = f.read()
        build_requires = re.findall(r"^BuildRequires:\s+(\S+)", recipe, re.MULTILINE)
        self.assertEqual(build_requires, ["gcc-toolset-13", "cmake", "boost-devel", "openssl-devel", "sqlite-devel",
                                          "expat-devel", "fmt-devel", "systemd-rpm-macros", "gettext"])
        requires = check(["rpm", "-qp", "--requires", RPM]).splitlines()
        self.assertIn("openssl", [r.split()[0] for r in requires])  # %post makes the certificate

    def test_files_modes_and_layout(self):
        listing = {}
        for line in query("[%{FILEMODES:perms} %{FILEUSERNAME} %{FILEGROUPNAME} %{FILENAMES}\n]").splitlines():
            mode, user, group, path = line.split(" ", 3)
            if not path.startswith("/usr/lib/.build-id"):  # rpmbuild's links to the binary, by build id
                listing[path] = (mode, user, group)
        licences = [p for p in listing if re.fullmatch(r"/usr/share/licenses/trelvik[^/]*/LICENSE", p)]
        self.assertEqual(len(licences), 1, listing)
        expected = {
            "/usr/sbin/trelvik": "-rwxr-xr-x",
            "/usr/sbin/trelvikctl": "-rwxr-xr-x",
            "/usr/lib/systemd/system/trelvik.service": "-rw-r--r--",
            "/usr/lib/systemd/system/trelvik.path": "-rw-r--r--",
            "/usr/libexec/trelvik/make-certificate": "-rwxr-xr-x",
            "/etc/logrotate.d/trelvik": "-rw-r--r--",
            "/usr/share/man/man8/trelvik.8.gz": "-rw-r--r--",
            "/usr/share/man/man8/trelvikctl.8.gz": "-rw-r--r--",
            "/etc/trelvik": "drwx------",
            "/etc/trelvik/trelvik.conf": "-rw-------",
            "/var/lib/trelvik": "drwx------",
            licences[0]: "-rw-r--r--",
        }
        self.assertEqual({p: m for p, (m, _, _) in listing.items() if not p.startswith("/usr/share/licenses/trelvik")
                          or p == licences[0]}, expected)
        self.assertEqual({(u, g) for _, u, g in listing.values()}, {("root", "root")})
        self.assertEqual(check(["rpm", "-qcp", RPM]).split(), ["/etc/logrotate.d/trelvik", "/etc/trelvik/trelvik.conf"])

        # The unit as installed: the binary's path, readiness and watchdog.
        tree = unpacked()
        with open(os.path.join(tree, "usr/lib/systemd/system/trelvik.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=/usr/sbin/trelvik -log /var/log/trelvik.log -cert /etc/trelvik/cert.pem\n", unit)
        self.assertIn("\nType=notify\n", unit)
        self.assertIn("\nWatchdogSec=30s\n", unit)
        self.assertIn("\nRuntimeDirectory=trelvik\nRuntimeDirectoryMode=0700\n", unit)
        r = run([os.path.join(tree, "usr/sbin/trelvik"), "-help"])
        self.assertEqual(r.returncode, 0)
        r = run([os.path.join(tree, "usr/sbin/trelvikctl"), "--help"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_scriptlets_use_the_systemd_macros(self):
        scripts = check(["rpm", "-qp", "--scripts", RPM])
        parts = dict(re.findall(r"^(\w+) scriptlet.*?:\n(.*?)(?=^\w+ scriptlet|\Z)", scripts, re.MULTILINE | re.DOTALL))
        self.assertEqual(set(parts), {"postinstall", "preuninstall", "postuninstall"})
        # The service and the path unit that starts it once the module's database exists.
        self.assertIn("systemd-update-helper install-system-units trelvik.service trelvik.path", parts["postinstall"])
        # The certificate comes from the one script Debian's postinst runs too.
        self.assertIn("/usr/libexec/trelvik/make-certificate /etc/trelvik", parts["postinstall"])
        self.assertNotIn("openssl", parts["postinstall"])
        self.assertIn("systemd-update-helper remove-system-units trelvik.path trelvik.service", parts["preuninstall"])
        self.assertIn("systemd-update-helper mark-restart-system-units trelvik.service trelvik.path",
                      parts["postuninstall"])
        self.assertIsNone(re.search(r"%\{|%systemd_|%_", scripts), "a macro left unexpanded")

    @unittest.skipUnless(IS_ROOT, "the scriptlets run in a private mount namespace (root)")
    def test_certificate_made_on_installation_and_removed_on_erasure(self):
        """%post on first installation (1), %postun on erasure (0), with an operator's file or none."""
        scripts = check(["rpm", "-qp", "--scripts", RPM])
        post = re.search(r"^postinstall scriptlet.*?:\n(.*?)(?=^\w+ scriptlet)", scripts, re.M | re.S).group(1)
        postun = re.search(r"^postuninstall scriptlet.*?:\n(.*)", scripts, re.M | re.S).group(1)
        files = {}
        for name, text in (("post", post), ("postun", postun)):
            files[name] = os.path.join(SCRATCH, f"scriptlet-{name}")
            with open(files[name], "w") as f:
                f.write(text)
        cases = [
            # name, operator's certificate first, certificate after %post, after %postun
            ("none there: made, then removed", False, "made", "none"),
            ("the operator's: kept throughout", True, "operator", "operator"),
        ]
        for name, operator, after_post, after_erase in cases:
            with self.subTest(name):
                # The package's /usr/libexec over the host's: %post runs its make-certificate.
                setup = ["mount --make-rprivate /", "mount -t tmpfs tmpfs /etc",
                         f"mount -t overlay overlay -o lowerdir={unpacked()}/usr/libexec:/usr/libexec /usr/libexec",
                         "mkdir -m 700 /etc/trelvik"]
                if operator:
                    setup.append("echo \"operator's own\" > /etc/trelvik/cert.pem")
                report = ("if grep -q \"operator's own\" /etc/trelvik/cert.pem 2>/dev/null; then echo operator;"
                          " elif [ -e /etc/trelvik/cert.pem ]; then echo made-$(stat -c %a /etc/trelvik/cert.pem);"
                          " else echo none; fi")
                body = (" && ".join(setup) + f" && sh -e {files['post']} 1 && {report}"
                        + f" && sh -e {files['postun']} 0 && {report}")
                r = run(["unshare", "-m", "sh", "-c", body])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                made = "made-600" if after_post == "made" else after_post
                self.assertEqual(r.stdout.split(), [made, after_erase])

    def test_rpmlint_finds_no_error(self):
        # Every filter carries its reason on a comment line above it.
        with open(RPMLINTRC) as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            if line.startswith("addFilter"):
                self.assertTrue(any(l.startswith("# ") for l in lines[max(0, i - 2):i]), line)
        r = run(["rpmlint", "-r", RPMLINTRC, RPM, RECIPE])
        summary = r.stdout.strip().splitlines()[-1]
        self.assertRegex(summary, r" 0 errors,", r.stdout + r.stderr)
        self.assertEqual([l for l in r.stdout.splitlines() if ": E: " in l], [])


if __name__ == "__main__":
    unittest.main()
