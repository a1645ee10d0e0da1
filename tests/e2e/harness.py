"""Runs the real trelvik binary at its real host paths inside a private mount namespace.

The namespace gets a tmpfs over /usr/local (for /usr/local/ozv: database, settings tool,
backup lock) and over /tmp, and overlays over /var/lib and /run whose changes stay in that
/tmp (the control socket, /run/trelvik/control.sock, among them), so nothing on the host is
created or changed. The collector's state folder /var/lib/trelvik is
a link to a scratch folder, so a test can look at the outbox and a second collector can take
it over. Everything the test prepares lives in a scratch folder outside /tmp and is copied in
before exec. A collector may also have a network of its own (only lo, up) and a host name of
its own, with companions such as the packaged Postfix started in the namespace before it.

This module is the one place end-to-end tests share code: the collector, the report bodies,
waiting helpers, TLS contexts, the certificate authority, the mail catcher and the packaged
Postfix. No test module imports another.
"""
import base64
import ctypes
import http.client
import http.server
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.request

BIN = os.environ.get("TRELVIK_BIN", "")
# The operator's tool, run in the collector's namespace (Collector.ctl, Collector.ctl_alone).
CTL_BIN = os.environ.get("TRELVIKCTL_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SCRATCH = os.path.join("/var/tmp", "trelvik-e2e")


def under_tmp(path):
    """Whether path lies in /tmp, which the namespace covers with a tmpfs of its own."""
    real = os.path.realpath(path)
    return real == "/tmp" or real.startswith("/tmp/")


# A build tree in /tmp (a clone made in a folder from mktemp -d, say) is hidden inside the
# namespace: its scratch folder then moves to /var/tmp, and the binary is copied there.
SCRATCH_ROOT = os.environ.get("TRELVIK_SCRATCH") or DEFAULT_SCRATCH
if under_tmp(SCRATCH_ROOT):
    SCRATCH_ROOT = DEFAULT_SCRATCH
DB_PATH = "/usr/local/ozv/var/modules/vardell/vardell.sqlite3"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


# Ports handed out below the kernel's ephemeral range (32768 and up), so that no outgoing
# connection is given one by the system; each is claimed host-wide by an abstract Unix
# socket named after it, held until this process ends, so that tests run at the same time
# (from any work tree) never get the same port.
PORT_RANGE = (20000, 32000)
_claimed_ports = []


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on and no other test on this host gets."""
    for _ in range(1000):
        port = random.randrange(*PORT_RANGE)
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(f"\0trelvik-e2e-port-{port}")
            with socket.socket() as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the collector binds
                probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()  # claimed by another test, or in use
            continue
        _claimed_ports.append(claim)
        return port
    raise RuntimeError("no free port in %d-%d" % PORT_RANGE)


def scratch_dir():
    os.makedirs(SCRATCH_ROOT, exist_ok=True)
    return tempfile.mkdtemp(prefix="t-", dir=SCRATCH_ROOT)


def make_cert(folder, name="localhost"):
    """A self-signed certificate and its key in one PEM file, as the collector takes them."""
    key = os.path.join(folder, "key.pem")
    crt = os.path.join(folder, "crt.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name + ",IP:127.0.0.1"],
                   check=True, capture_output=True)
    both = os.path.join(folder, "cert.pem")
    with open(both, "w") as out:
        out.write(read(crt))
        out.write(read(key))
    return both


def make_db(path, params=None, services=None, schema=True):
    conn = sqlite3.connect(path)
    if schema:
        conn.executescript(read(os.path.join(HERE, "schema.sql")))
        for k, v in (params or {}).items():
            conn.execute("INSERT INTO module_vardell_param (param, val) VALUES (?, ?)", (k, v))
        for sid, name, label in (services or []):
            conn.execute("INSERT INTO module_vardell_service (id, name, label) VALUES (?, ?, ?)", (sid, name, label))
    conn.commit()
    conn.close()


def read_rows(path, sql):
    """Rows from an SQLite file that a running collector writes, read without a write lock."""
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# Report bodies: tests/e2e/data/report_events.xml (samples and a disk event, its filesystem over
# its threshold), the same with a process-down event instead, and with no event at all (four
# samples, no mail, every service well).
REPORT = read(os.path.join(HERE, "data", "report_events.xml"), "rb")


def with_status(report, service, status):
    """The report with one service's status (its failed-check bits) changed."""
    return re.sub(rb'(<service name="%s">.*?<status>)\d+(</status>)' % re.escape(service.encode()),
                  rb"\g<1>%d\g<2>" % status, report, count=1, flags=re.S)


def process_event(collected_sec, running):
    """The report with one event instead of its own: the process nginx is not running, or is
    running again. The statuses say the same (nginx's 512 while it is down; the disk well), as
    the agent's own would: a status that disagrees with the events is a change that no event
    reported, and the collector would find it."""
    report = with_status(with_status(REPORT, "dev/sda1", 0), "nginx", 0 if running else 512)
    return re.sub(rb"<event>.*</event>",
                  b"<event><collected_sec>%d</collected_sec><collected_usec>0</collected_usec>"
                  b"<service>nginx</service><type>3</type><id>512</id><state>%d</state><action>1</action>"
                  b"<message>process check</message></event>" % (collected_sec, 0 if running else 1), report)


def process_down(collected_sec=1765700200):
    return process_event(collected_sec, running=False)


PROCESS_DOWN = process_down()
# Every service well, as its statuses say.
NO_EVENT = with_status(re.sub(rb"<event>.*</event>", b"", REPORT), "dev/sda1", 0)


def wait_for(predicate, timeout=20, interval=0.05):
    """predicate()'s first true value within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def wait_rows(collector, sql, timeout=60):
    """The rows of sql once there are any; fails with the log's end when none come in time."""
    rows = wait_for(lambda: collector.db_rows(sql), timeout, 0.25)
    if not rows:
        raise AssertionError(f"no rows for {sql}\nlog:\n{collector.log_text()[-3000:]}")
    return rows


CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def netns_inode(pid):
    """The network namespace of process pid (its inode), or None once the process has gone."""
    try:
        return os.stat(f"/proc/{pid}/ns/net").st_ino
    except OSError:
        return None


def connect_in_netns(pid, address, timeout):
    """A TCP connection to address made from the network namespace of process pid.

    A thread of its own joins that namespace (the kernel keeps it per thread), so the test's
    other threads and sockets stay in the host's; the socket keeps to the namespace it was
    made in."""
    out = {}

    def run():
        try:
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns into the network of {pid}: {os.strerror(err)}")
            finally:
                os.close(fd)
            out["sock"] = socket.create_connection(address, timeout)
        except OSError as e:
            out["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


def processes_in_netns(inode):
    """The live processes (pids) whose network namespace is inode."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit() and netns_inode(name) == inode:
            try:
                if read(f"/proc/{name}/stat").rsplit(")", 1)[1].split()[0] != "Z":
                    pids.append(int(name))
            except (OSError, IndexError):
                pass
    return pids


def insecure_context():
    """A TLS client context that takes any certificate (the collector's are self-signed)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def collector_env(**extra):
    """This process's environment for a collector, with `extra` added: without systemd's
    variables, since a test runner started by systemd must not have the collector talk to it."""
    env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    env.update(extra)
    return env


class Collector:
    """One collector process in its own mount namespace.

    db_params/services fill the module database; settings_output is what the stand-in
    settings tool prints (None: no tool at all); files maps namespace paths to contents.
    own_network: a network namespace of its own with only lo, up (the test reaches the collector
    through connect()); hostname: a UTS namespace with that host name; companions: programs
    started in the namespace before the collector, each with script_lines() (shell run there
    first) and stop(collector) (at cleanup, after the collector has stopped).
    """

    def __init__(self, params=None, services=None, port=None, debug=False, settings_output="en_US\n",
                 db=True, schema=True, cert=True, extra_args=None, env=None, binds=None, db_dir=None, nofile=None,
                 state=None, state_after=None, own_network=False, hostname=None, companions=()):
        self.dir = scratch_dir()
        self.port = port if port is not None else free_port()
        self.params = {"monit_login": "monit", "monit_password": "secret", "trelvik_port": str(self.port),
                       "mail_servers": "127.0.0.1:1"}
        self.params.update(params or {})
        self.params = {k: v for k, v in self.params.items() if v is not None}
        self.log = os.path.join(self.dir, "trelvik.log")
        self.cert = make_cert(self.dir) if cert else os.path.join(self.dir, "missing.pem")
        # The module folder is bound into the namespace, so the test reads the same file.
        # db_dir: an empty folder to hold it elsewhere (a tmpfs, say); the caller removes it.
        self.db_dir = db_dir or os.path.join(self.dir, "vardell")
        os.makedirs(self.db_dir, exist_ok=db_dir is not None)
        self.db_file = os.path.join(self.db_dir, "vardell.sqlite3")
        if db:
            make_db(self.db_file, self.params, services, schema)
        self.settings_output = settings_output
        self.debug = debug
        self.extra_args = extra_args or []
        self.env = env if env is not None else collector_env()
        self.binds = binds or {}  # namespace path -> scratch file bound over it
        self.nofile = nofile  # soft and hard open-file limit for the collector
        # A folder that gets a copy of the state folder once the collector has exited: the
        # only way to look into a "tmpfs:SIZE" state after the namespace is gone.
        self.state_after = state_after
        self.state = state if state is not None else os.path.join(self.dir, "state")
        # "tmpfs:SIZE": a small filesystem of its own, reached from outside through /proc/PID/root.
        if self.state not in ("none", "readonly") and not self.state.startswith("tmpfs:"):
            os.makedirs(self.state, mode=0o700, exist_ok=True)
        self.outbox = os.path.join(self.state, "outbox.sqlite3")
        self.own_network = own_network
        self.hostname = hostname
        self.companions = list(companions)
        self.netns = None  # the network namespace's inode, once the collector is in it
        self.proc = None
        self.stdout = os.path.join(self.dir, "stdout")
        self.stderr = os.path.join(self.dir, "stderr")

    # The shell that prepares the namespace and then becomes the collector (same pid), or,
    # given `alone`, runs that command there instead, with no collector and no companion.
    def _script(self, alone=None):
        ozv = "/usr/local/ozv"
        lines = [
            "set -e",
            "mount --make-rprivate /",
            "mount -t tmpfs tmpfs /usr/local",
            "mount -t tmpfs tmpfs /tmp",
        ]
        if self.own_network:
            lines.append("ip link set lo up")
        if self.hostname is not None:
            lines.append(f"hostname {shlex.quote(self.hostname)}")
        lines += [
            # An overlay, not a tmpfs with binds: a bind of the disk would add a line for it to
            # the mount table and change the mount point that disk events report.
            "mkdir -p /tmp/.var-lib/upper /tmp/.var-lib/work",
            "mount -t overlay overlay -o lowerdir=/var/lib,upperdir=/tmp/.var-lib/upper,workdir=/tmp/.var-lib/work "
            "/var/lib",
            # The collector makes /run/trelvik and its control socket; both stay in this /tmp.
            "mkdir -p /tmp/.run/upper /tmp/.run/work",
            "mount -t overlay overlay -o lowerdir=/run,upperdir=/tmp/.run/upper,workdir=/tmp/.run/work /run",
            f"mkdir -p {ozv}/var/modules {ozv}/bin",
        ]
        if self.state == "readonly":
            lines += ["mkdir -p /var/lib/trelvik", "mount -t tmpfs -o ro tmpfs /var/lib/trelvik"]
        elif self.state.startswith("tmpfs:"):
            size = shlex.quote(self.state.split(":", 1)[1])
            lines += ["mkdir -p /var/lib/trelvik", f"mount -t tmpfs -o size={size},mode=0700 tmpfs /var/lib/trelvik"]
        elif self.state == "none":
            # Missing at start whatever the host has there: a host's own folder is hidden by
            # the overlay (its whiteout stays in this /tmp), not removed.
            lines.append("rm -rf /var/lib/trelvik")
        else:
            lines.append(f"rm -rf /var/lib/trelvik && ln -s {shlex.quote(self.state)} /var/lib/trelvik")
        # A link rather than a bind mount: a bind mount would add a line for the disk to the
        # namespace's mount table and change the mount point disk events report.
        lines.append(f"ln -s {shlex.quote(self.db_dir)} {ozv}/var/modules/vardell")
        if self.settings_output is not None:
            tool = os.path.join(self.dir, "settings")
            with open(tool, "w") as f:
                f.write("#!/bin/sh\n")
                if isinstance(self.settings_output, int):
                    f.write(f"exit {self.settings_output}\n")
                else:
                    f.write("printf '%s' " + shlex.quote(self.settings_output) + "\n")
            os.chmod(tool, 0o755)
            lines.append(f"cp {shlex.quote(tool)} {ozv}/bin/settings")
        for target, source in self.binds.items():
            lines.append(f"mount --bind {shlex.quote(source)} {shlex.quote(target)}")
        if alone is not None:
            lines.append("exec " + " ".join(shlex.quote(a) for a in alone))
            return "\n".join(lines)
        for companion in self.companions:
            lines += companion.script_lines()
        if self.nofile is not None:
            lines.append(f"ulimit -Sn {int(self.nofile)}")
            lines.append(f"ulimit -Hn {int(self.nofile)}")
        binary = BIN
        if under_tmp(binary):
            binary = os.path.join(self.dir, "trelvik")
            if not os.path.exists(binary):
                shutil.copy2(BIN, binary)
        args = [binary, "-log", self.log, "-cert", self.cert] + (["-debug"] if self.debug else []) + self.extra_args
        command = " ".join(shlex.quote(a) for a in args)
        if self.state_after is None:
            lines.append("exec " + command)
        else:
            # The shell stays, hands the stop signals on, and copies the state out at the end.
            lines += ["set +e", command + " &", "child=$!",
                      "trap 'kill -TERM $child' TERM", "trap 'kill -INT $child' INT",
                      "rc=0", "while kill -0 $child 2>/dev/null; do wait $child; rc=$?; done",
                      f"cp -a /var/lib/trelvik/. {shlex.quote(self.state_after)}", "exit $rc"]
        return "\n".join(lines)

    def start(self, wait=True):
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            namespaces = ["-m"] + (["-n"] if self.own_network else []) + (["-u"] if self.hostname is not None else [])
            self.proc = subprocess.Popen(["unshare", *namespaces, "sh", "-c", self._script()], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, env=self.env)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"collector exited with {self.proc.returncode}: {self.log_text()}"
                                   f"{read(self.stderr)}")
            try:
                with self.connect(timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("collector did not start listening")

    def run_to_exit(self, timeout=20):
        """Starts the collector and waits for it to end (start-up failures)."""
        self.start(wait=False)
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self):
        self.stop()
        for companion in self.companions:
            companion.stop(self)
        shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self, timeout=30):
        """A TCP connection to the collector's port, made in its network."""
        if not self.own_network:
            return socket.create_connection(("127.0.0.1", self.port), timeout)
        if self.netns is None:
            # Until unshare has made the namespace, the process is still in the host's.
            inode = netns_inode(self.proc.pid)
            if inode is None or inode == netns_inode("self"):
                raise ConnectionRefusedError("the collector's network is not made yet")
            self.netns = inode
        return connect_in_netns(self.proc.pid, ("127.0.0.1", self.port), timeout)

    def __enter__(self):
        try:
            return self.start()
        except Exception:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()

    def run_inside(self, args, timeout=30, env=None):
        """Runs args in the collector's namespaces (its mounts, and its network and host name
        where it has its own of either), as its companions' script lines ran there before it."""
        namespaces = ["-m"] + (["-n"] if self.own_network else []) + (["-u"] if self.hostname is not None else [])
        return subprocess.run(["nsenter", "-t", str(self.proc.pid), *namespaces, "--", *args], capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL, env=env)

    def _ctl_binary(self):
        if not CTL_BIN:
            raise RuntimeError("TRELVIKCTL_BIN is not set")
        if not under_tmp(CTL_BIN):
            return CTL_BIN
        binary = os.path.join(self.dir, "trelvikctl")  # /tmp is hidden in the namespace
        if not os.path.exists(binary):
            shutil.copy2(CTL_BIN, binary)
        return binary

    def ctl(self, *args, timeout=60, env=None):
        """trelvikctl with args, run beside the collector in its namespaces (as root, as the
        operator runs it); its CompletedProcess (returncode, stdout, stderr)."""
        return self.run_inside([self._ctl_binary(), *args], timeout=timeout, env=env)

    def ctl_alone(self, *args, timeout=60, env=None):
        """trelvikctl with args in a namespace made as the collector's is (its state folder,
        module database and settings tool), with no collector running: how the operator finds
        things when it is stopped."""
        namespaces = ["-m"] + (["-n"] if self.own_network else []) + (["-u"] if self.hostname is not None else [])
        script = self._script(alone=[self._ctl_binary(), *args])
        return subprocess.run(["unshare", *namespaces, "sh", "-c", script], capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, env=env if env is not None else self.env)

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self):
        return [l for l in self.log_text().splitlines() if l]

    def db_rows(self, sql):
        """Reads rows back from the module database the collector writes."""
        return read_rows(self.db_file, sql)

    def outbox_rows(self, sql):
        """Reads rows from the collector's outbox (the alert mail not yet delivered)."""
        return read_rows(self.outbox, sql)

    def wait_log(self, text, timeout=20):
        """Waits until the log holds text; the log then."""
        deadline = time.time() + timeout
        while text not in self.log_text() and time.time() < deadline:
            time.sleep(0.05)
        return self.log_text()

    # HTTPS requests with the agent's credentials unless told otherwise.
    def context(self):
        return insecure_context()

    def connection(self, timeout=30):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context(), timeout=timeout)
        if self.own_network:
            conn._create_connection = lambda address, timeout, source_address=None: self.connect(timeout)
        return conn

    def request(self, method, path="/collector", body=None, auth=("monit", "secret"), headers=None, conn=None,
                encode_chunked=False):
        own = conn is None
        conn = conn or self.connection()
        h = dict(headers or {})
        if auth is not None:
            h["Authorization"] = basic(*auth)
        conn.request(method, path, body=body, headers=h, encode_chunked=encode_chunked)
        resp = conn.getresponse()
        data = resp.read()
        if own:
            conn.close()
        return resp.status, dict(resp.getheaders()), data


def make_ca_and_server_cert(folder, host="localhost"):
    """A test CA and a server certificate for host signed by it: (ca.pem, server.crt, server.key)."""
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, crt = (os.path.join(folder, f"{host}.{e}") for e in ("key", "csr", "crt"))
    ext = os.path.join(folder, f"{host}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{host}\n")
    run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
    if not os.path.exists(ca_crt):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
            "-days", "2", "-subj", "/CN=trelvik test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


class MailCatcher:
    """demo/mail_catcher.py as a real SMTP peer, with STARTTLS when given a certificate."""

    def __init__(self, folder, cert=None, key=None, port=None):
        self.dir = os.path.join(folder, "mails")
        self.port = port or free_port()
        args = ["/usr/bin/python3", os.path.join(HERE, "..", "..", "demo", "mail_catcher.py"),
                "--port", str(self.port), "--dir", self.dir]
        if cert:
            args += ["--cert", cert, "--key", key]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if b"READY" not in line:
            raise RuntimeError("mail catcher did not start")

    def messages(self, want=0, timeout=20):
        """The stored messages as email.message objects, waiting until there are `want`."""
        import email
        import email.policy
        deadline = time.time() + timeout
        while True:
            names = sorted(n for n in os.listdir(self.dir) if n.endswith(".eml")) if os.path.isdir(self.dir) else []
            if len(names) >= want or time.time() > deadline:
                out = []
                for n in names:
                    with open(os.path.join(self.dir, n), "rb") as f:
                        raw = f.read()
                    msg = email.message_from_bytes(raw, policy=email.policy.default)
                    msg.raw = raw
                    out.append(msg)
                return out
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class SmtpPeer(MailCatcher):
    """tests/e2e/smtp_peer.py: a peer that drops or hangs, or one that stores mail but holds
    each reply to a message until release() (mode "gate")."""

    def __init__(self, folder, mode):
        self.dir = os.path.join(folder, f"mails-{mode}")
        self.gate = os.path.join(folder, f"gate-{mode}")
        self.connections_file = os.path.join(self.dir, "connections")
        self.port = free_port()
        args = ["/usr/bin/python3", os.path.join(HERE, "smtp_peer.py"), "--port", str(self.port), "--mode", mode,
                "--dir", self.dir, "--gate", self.gate]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if b"READY" not in self.proc.stdout.readline():
            raise RuntimeError(f"SMTP peer ({mode}) did not start")

    def connections(self):
        """How many connections the peer has taken (modes greylist, refuse, quit_refused)."""
        try:
            return len(read(self.connections_file).splitlines())
        except FileNotFoundError:
            return 0

    def held(self):
        """Whether a message is waiting for release() (mode "gate")."""
        return os.path.exists(self.gate + ".held")

    def release(self):
        with open(self.gate, "w"):
            pass


class TlsMail:
    """A scratch folder with a test CA and a certificate for host signed by it, a mail catcher
    that offers STARTTLS with that certificate, and env: the environment for a collector that
    trusts the CA (and writes mail dates in UTC). cleanup() stops the catcher and removes the
    folder; make one with tls_mail(), which registers it."""

    def __init__(self, host="localhost"):
        self.dir = scratch_dir()
        try:
            self.ca, self.crt, self.key = make_ca_and_server_cert(self.dir, host)
            self.smtp = MailCatcher(self.dir, self.crt, self.key)
        except Exception:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.env = dict(os.environ, SSL_CERT_FILE=self.ca, TZ="UTC")

    def cleanup(self):
        self.smtp.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def tls_mail(add_cleanup, host="localhost"):
    """A TlsMail whose cleanup is passed to add_cleanup (a test's addCleanup or addClassCleanup)."""
    mail = TlsMail(host)
    add_cleanup(mail.cleanup)
    return mail


class Postfix:
    """Debian's Postfix as packaged, a companion of one collector (Collector(companions=[it],
    own_network=True, hostname=it.hostname)): a copy of /etc/postfix changed only to write its
    log to a file here instead of the host's syslog, and an empty queue (/var/spool/postfix) and
    data folder (/var/lib/postfix) on tmpfs and /var/mail here, all mounted over the real paths
    in the collector's namespace. It starts there as its systemd unit starts it; halt() and
    start_again() stop and start it there as that unit does, while the collector runs on, its
    queue and mailboxes kept. stop() ends its master and every child, whether or not the
    collector is still there; cleanup() also removes the folder."""

    def __init__(self):
        if not os.path.exists("/etc/postfix/main.cf"):
            raise RuntimeError("no /etc/postfix/main.cf: Debian's postfix is installed by scripts/install-deps")
        self.dir = scratch_dir()
        try:
            self._prepare()
        except Exception:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.netns = None

    def _prepare(self):
        self.etc = os.path.join(self.dir, "etc-postfix")
        subprocess.run(["cp", "-a", "/etc/postfix", self.etc], check=True)
        logs = os.path.join(self.dir, "log")
        os.makedirs(logs)
        self.log = os.path.join(logs, "maillog")
        # maillog_file must lie under one of maillog_file_prefixes (/var by default).
        self.postconf("-e", f"maillog_file={self.log}", f"maillog_file_prefixes={logs}")
        self.hostname = self.postconf("-h", "myhostname").strip()
        self.mail = os.path.join(self.dir, "mail")
        os.makedirs(self.mail)
        spool = os.stat("/var/mail")
        os.chown(self.mail, spool.st_uid, spool.st_gid)
        os.chmod(self.mail, spool.st_mode & 0o7777)
        self.data = os.stat("/var/lib/postfix")
        self.pid_file = os.path.join(self.dir, "master.pid")

    def postconf(self, *args):
        """postconf(1) on this copy of the configuration: its output."""
        return subprocess.run(["postconf", "-c", self.etc, *args], check=True, capture_output=True,
                              text=True).stdout

    def script_lines(self):
        d = self.data
        return [
            # Nothing may reach the host's syslog, whatever logs before postlogd is up.
            "if [ -S /dev/log ]; then mount --bind /dev/null /dev/log; fi",
            f"mount --bind {shlex.quote(self.etc)} /etc/postfix",
            "mount -t tmpfs -o mode=0755 tmpfs /var/spool/postfix",
            f"mount -t tmpfs -o mode={d.st_mode & 0o7777:o},uid={d.st_uid},gid={d.st_gid} tmpfs /var/lib/postfix",
            f"mount --bind {shlex.quote(self.mail)} /var/mail",
            # postfix@-.service: the chroot's files (in the queue folder), then the start.
            "/usr/lib/postfix/configure-instance.sh -",
            *self._start_lines(),
        ]

    def _start_lines(self):
        # postfix@-.service's start, and where the test finds the master's pid.
        return ["postmulti -i - -p start", f"cp /var/spool/postfix/pid/master.pid {shlex.quote(self.pid_file)}"]

    def _inside(self, collector, lines):
        run = collector.run_inside(["sh", "-c", "set -e\n" + "\n".join(lines)])
        if run.returncode != 0:
            raise RuntimeError(f"in the collector's namespace: {lines} exited with {run.returncode}: "
                               f"{run.stdout}{run.stderr}")

    def processes(self, collector):
        """The pids of Postfix's programs (the master and its children) in the collector's network."""
        out = []
        for pid in processes_in_netns(netns_inode(collector.proc.pid)):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if exe.startswith("/usr/lib/postfix/"):
                out.append(pid)
        return out

    def halt(self, collector):
        """Stops Postfix as `postfix stop` does, and waits until none of its programs is left,
        so that nothing listens on port 25 any more."""
        self._inside(collector, ["postmulti -i - -p stop"])
        if not wait_for(lambda: not self.processes(collector), timeout=10, interval=0.05):
            raise RuntimeError(f"Postfix still running after its stop: {self.processes(collector)}")

    def start_again(self, collector):
        """Starts the stopped Postfix again in the same namespace, with the same queue."""
        self._inside(collector, self._start_lines())

    def master_pid(self):
        try:
            return int(read(self.pid_file).split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def stop(self, collector=None):
        """Ends the master as `postfix stop` does (SIGTERM; it takes its children down), then
        kills whatever is left in the namespace. Only the collector's own network namespace is
        swept, never the host's."""
        host = netns_inode("self")
        master = self.master_pid()
        for inode in (collector.netns if collector else None, netns_inode(master) if master else None):
            if inode is not None and inode != host:
                self.netns = inode
        if self.netns is None:
            return
        if master in processes_in_netns(self.netns):
            os.kill(master, signal.SIGTERM)
            wait_for(lambda: not processes_in_netns(self.netns), timeout=10, interval=0.1)
        for pid in processes_in_netns(self.netns):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not wait_for(lambda: not processes_in_netns(self.netns), timeout=10, interval=0.1):
            raise RuntimeError(f"processes left in the collector's network: {processes_in_netns(self.netns)}")

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        try:
            return read(self.log)
        except FileNotFoundError:
            return ""

    def mailbox(self, user="root"):
        """The messages in user's mailbox (/var/mail/USER in the namespace), in order."""
        import email.policy
        import mailbox
        path = os.path.join(self.mail, user)
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.default),
                           create=False)
        try:
            return list(box)
        finally:
            box.close()


class Receiver:
    """Records each request it gets: (time, method, path, body); answers 200."""

    def __init__(self):
        self.requests = []
        self.port = free_port()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                outer.requests.append((time.monotonic(), self.command, self.path, body))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"OK")

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in list(self.requests) if predicate(r)]
            if found:
                return found
            time.sleep(0.2)
        return []


class Alertmanager:
    """prometheus-alertmanager alone (no cluster), on a port and with storage of its own."""

    def __init__(self, folder, port=None):
        self.folder = folder
        self.port = port or free_port()
        config = os.path.join(folder, "alertmanager.yml")
        with open(config, "w") as f:
            f.write("route:\n  receiver: none\nreceivers:\n  - name: none\n")
        self.proc = subprocess.Popen(
            ["prometheus-alertmanager", f"--config.file={config}", f"--storage.path={folder}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--cluster.listen-address="],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: self.alerts() is not None, 20, 0.5):
            raise RuntimeError("alertmanager did not start")

    def alerts(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/v2/alerts", timeout=5) as r:
                return json.loads(r.read())
        except OSError:
            return None

    def nginx(self):
        """The nginx incident's alert as Alertmanager shows it, or None."""
        for a in self.alerts() or []:
            if a["labels"].get("service") == "nginx" and a["labels"].get("alertname") == "ServiceDown":
                return a
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
