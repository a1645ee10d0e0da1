"""Runs the real trelvik binary at its real host paths inside a private mount namespace.

The namespace gets a tmpfs over /usr/local (for /usr/local/ozv: database, settings tool,
backup lock) and over /tmp, so nothing on the host is created or changed. Everything the
test prepares lives in a scratch folder outside /tmp and is copied in before exec.
"""
import base64
import http.client
import os
import shlex
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import tempfile
import time

BIN = os.environ.get("TRELVIK_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))
# Outside /tmp, which the namespace covers with its own tmpfs; never in the source tree.
SCRATCH_ROOT = os.environ.get("TRELVIK_SCRATCH") or os.path.join("/var/tmp", "trelvik-e2e")
DB_PATH = "/usr/local/ozv/var/modules/vardell/vardell.sqlite3"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Collector:
    """One collector process in its own mount namespace.

    db_params/services fill the module database; settings_output is what the stand-in
    settings tool prints (None: no tool at all); files maps namespace paths to contents.
    """

    def __init__(self, params=None, services=None, port=None, debug=False, settings_output="en_US\n",
                 db=True, schema=True, cert=True, extra_args=None, env=None, binds=None, db_dir=None, nofile=None):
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
        # A test runner started by systemd must not have the collector talk to that systemd.
        self.env = env if env is not None else {k: v for k, v in os.environ.items()
                                                if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        self.binds = binds or {}  # namespace path -> scratch file bound over it
        self.nofile = nofile  # soft and hard open-file limit for the collector
        self.proc = None
        self.stdout = os.path.join(self.dir, "stdout")
        self.stderr = os.path.join(self.dir, "stderr")

    # The shell that prepares the namespace and then becomes the collector (same pid).
    def _script(self):
        ozv = "/usr/local/ozv"
        lines = [
            "set -e",
            "mount --make-rprivate /",
            "mount -t tmpfs tmpfs /usr/local",
            "mount -t tmpfs tmpfs /tmp",
            f"mkdir -p {ozv}/var/modules {ozv}/bin",
        ]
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
        if self.nofile is not None:
            lines.append(f"ulimit -Sn {int(self.nofile)}")
            lines.append(f"ulimit -Hn {int(self.nofile)}")
        args = [BIN, "-log", self.log, "-cert", self.cert] + (["-debug"] if self.debug else []) + self.extra_args
        lines.append("exec " + " ".join(shlex.quote(a) for a in args))
        return "\n".join(lines)

    def start(self, wait=True):
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen(["unshare", "-m", "sh", "-c", self._script()], stdout=out, stderr=err,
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
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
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
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except Exception:
            self.cleanup()
            raise

    def __exit__(self, *exc):
        self.cleanup()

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
        conn = sqlite3.connect(f"file:{self.db_file}?mode=ro", uri=True, timeout=10)
        try:
            return conn.execute(sql).fetchall()
        finally:
            conn.close()

    # HTTPS requests with the agent's credentials unless told otherwise.
    def context(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return ctx

    def connection(self, timeout=30):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context(), timeout=timeout)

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

    def __init__(self, folder, cert=None, key=None):
        self.dir = os.path.join(folder, "mails")
        self.port = free_port()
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
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class SmtpPeer(MailCatcher):
    """tests/e2e/smtp_peer.py: a peer that drops or hangs, or one that stores mail but holds
    each reply to a message until release() (mode "gate")."""

    def __init__(self, folder, mode):
        self.dir = os.path.join(folder, f"mails-{mode}")
        self.gate = os.path.join(folder, f"gate-{mode}")
        self.port = free_port()
        args = ["/usr/bin/python3", os.path.join(HERE, "smtp_peer.py"), "--port", str(self.port), "--mode", mode,
                "--dir", self.dir, "--gate", self.gate]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if b"READY" not in self.proc.stdout.readline():
            raise RuntimeError(f"SMTP peer ({mode}) did not start")

    def held(self):
        """Whether a message is waiting for release() (mode "gate")."""
        return os.path.exists(self.gate + ".held")

    def release(self):
        with open(self.gate, "w"):
            pass
