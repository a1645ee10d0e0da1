"""Our own nginx instance: the yardstick for the liveness answer and for memory.

Every path nginx would use (configuration, pid file, error log, the five temporary folders)
is in the scratch folder given, so nothing on the host is read or written but the binary and
its libraries; the instance runs in the foreground and is stopped by its pid.
"""
import os
import signal
import socket
import subprocess
import time

NGINX = "/usr/sbin/nginx"

CONFIG = """\
worker_processes {workers};
{rlimit}pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
    access_log off;
    log_format tls '$ssl_protocol $ssl_cipher $ssl_session_reused';
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    # No cap on requests per kept connection: the collector has none either.
    keepalive_requests 100000000;
    keepalive_timeout 120s;
    server {{
        # The collector's backlog (SOMAXCONN); nginx's own default is 511.
        listen 127.0.0.1:{port} ssl backlog=4096;
        # nginx 1.22 leaves TLS 1.3 out by default; the collector (OpenSSL's defaults) offers it.
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        location / {{
            default_type text/plain;
            return 200 "ok";
        }}
    }}
{probe}}}
"""

# The same answer on a second port that logs how each connection's TLS was set up.
PROBE = """\
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        access_log {log} tls;
        location / {{
            default_type text/plain;
            return 200 "ok";
        }}
    }}
"""


class Nginx:
    """worker_connections and worker_rlimit_nofile (None: the inherited limit) as given;
    probe_port: also serve on that port, logging each request's TLS protocol, cipher and
    whether the session was resumed ("r") to probe_log; env: nginx's environment (default ours)."""

    def __init__(self, folder, port, crt, key, workers="1", connections=1024, rlimit_nofile=None, probe_port=None,
                 env=None):
        self.dir = os.path.join(folder, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.port = port
        self.workers = workers
        self.probe_port = probe_port
        self.env = env
        self.probe_log = os.path.join(self.dir, "tls.log")
        self.conf = os.path.join(self.dir, "nginx.conf")
        probe = PROBE.format(port=probe_port, crt=crt, key=key, log=self.probe_log) if probe_port else ""
        rlimit = f"worker_rlimit_nofile {rlimit_nofile};\n" if rlimit_nofile else ""
        with open(self.conf, "w") as f:
            f.write(CONFIG.format(workers=workers, dir=self.dir, port=port, crt=crt, key=key, connections=connections,
                                  rlimit=rlimit, probe=probe))
        self.proc = None

    def start(self):
        log = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen([NGINX, "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                                      "-c", self.conf, "-g", "daemon off;"],
                                     stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=self.env)
        log.close()
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited: " + open(os.path.join(self.dir, "stderr")).read())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start listening")

    def pids(self):
        """The master and the worker processes it started."""
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)], capture_output=True, text=True)
        return [self.proc.pid] + [int(p) for p in out.stdout.split()]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: the master ends its workers
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
