"""SMTP servers with scripted replies for the mailer tests.

Usage: scripted_peer.py SCENARIOS_JSON TRANSCRIPT_DIR

SCENARIOS_JSON maps a scenario name to replies by step: greeting, ehlo, helo, starttls,
mail, rcpt, data, eod (end of data), quit, rset. A reply is the exact text to send (lines joined
by CR LF; the last line end is added); null means the server stays silent from then on
until the client goes away; so does a STARTTLS go-ahead (a "220" reply to STARTTLS),
as this server speaks no TLS. Steps left out get an accepting default. A "greylist" key makes
the server turn away each message body the first time it sees it (451 to the end of data)
and take it when it comes again, as a greylisting relay does. A "<step>_delay" key holds that step's reply back for the given
seconds. A "first_greeting" key is the greeting of the scenario's first connection only (a
relay that turns the collector away once, then takes its mail). An "eod_lines_every" key sends the lines of the reply to the
end of data one at a time, that many seconds apart. A "drip" key makes the server send its greeting one byte every tenth of a second,
as a long run of "220-" lines. Every scenario listens
on its own port of 127.0.0.1; every byte received is appended to TRANSCRIPT_DIR/<name>
before the reply goes out, each connection starting with a "--- connection" line.
Prints one "name port" line per scenario, then "ready"; exits when standard input closes.
"""

import json
import os
import socketserver
import sys
import threading
import time

DEFAULTS = {
    "greeting": "220 scripted.test ready",
    "ehlo": "250-scripted.test\r\n250-8BITMIME\r\n250 SMTPUTF8",
    "helo": "250 scripted.test",
    "starttls": "454 TLS not available",
    "mail": "250 sender ok",
    "rcpt": "250 recipient ok",
    "data": "354 go ahead",
    "eod": "250 queued",
    "quit": "221 bye",
    "rset": "250 flushed",
    "other": "500 unknown command",
}

COMMANDS = {b"EHLO": "ehlo", b"HELO": "helo", b"STARTTLS": "starttls", b"MAIL": "mail",
            b"RCPT": "rcpt", b"DATA": "data", b"QUIT": "quit", b"RSET": "rset"}


def make_handler(name, replies, transcript, greylist=False, delays=None, drip=False, first_greeting=None,
                 lines_every=None):
    delays = delays or {}
    lock = threading.Lock()
    seen = set()
    connections = [0]

    class Handler(socketserver.StreamRequestHandler):
        def log(self, data):
            with lock, open(transcript, "ab") as f:
                f.write(data)

        def reply(self, step):
            text = replies[step]
            if step in delays:
                time.sleep(delays[step])
            if step == "eod" and lines_every is not None:
                try:
                    for i, line in enumerate(text.split("\r\n")):
                        if i:
                            time.sleep(lines_every)
                        self.wfile.write(line.encode("utf-8") + b"\r\n")
                        self.wfile.flush()
                except OSError:
                    return False
                return True
            if step == "greeting" and drip:
                try:
                    for _ in range(600):
                        for byte in b"220-dripping\r\n":
                            self.wfile.write(bytes([byte]))
                            self.wfile.flush()
                            time.sleep(0.1)
                except OSError:
                    return False
            if text is None:
                while self.rfile.read(1024):
                    pass
                return False
            self.wfile.write(text.encode("utf-8") + b"\r\n")
            self.wfile.flush()
            return True

        def handle(self):
            self.log(b"--- connection\n")
            with lock:
                connections[0] += 1
                first = connections[0] == 1
            if first and first_greeting is not None:
                # As a 421 does: said, then the connection is closed.
                self.wfile.write(first_greeting.encode("utf-8") + b"\r\n")
                self.wfile.flush()
                return
            if not self.reply("greeting"):
                return
            while True:
                line = self.rfile.readline()
                if not line:
                    return
                self.log(line)
                verb = line.strip().split(b" ")[0].split(b":")[0].upper()
                step = COMMANDS.get(verb, "other")
                if not self.reply(step):
                    return
                if step == "quit":
                    return
                if step == "starttls" and replies["starttls"].startswith("220"):
                    # No TLS here: the client's handshake goes unanswered.
                    while self.rfile.read(1024):
                        pass
                    return
                if step == "data" and replies["data"].startswith("354"):
                    message = b""
                    while True:
                        chunk = self.rfile.readline()
                        if not chunk:
                            return
                        self.log(chunk)
                        if chunk == b".\r\n":
                            break
                        message += chunk
                    body = message.partition(b"\r\n\r\n")[2]
                    with lock:
                        first_time = greylist and body not in seen
                        seen.add(body)
                    if first_time:
                        self.wfile.write(b"451 4.7.1 greylisted, try again\r\n")
                        self.wfile.flush()
                    elif not self.reply("eod"):
                        return

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    scenarios = json.loads(sys.argv[1])
    directory = sys.argv[2]
    for name, overrides in scenarios.items():
        replies = dict(DEFAULTS)
        greylist = overrides.pop("greylist", None) is not None
        drip = overrides.pop("drip", None) is not None
        first_greeting = overrides.pop("first_greeting", None)
        lines_every = overrides.pop("eod_lines_every", None)
        delays = {k[:-6]: float(overrides.pop(k)) for k in list(overrides) if k.endswith("_delay")}
        replies.update(overrides)
        transcript = os.path.join(directory, name)
        open(transcript, "wb").close()
        server = Server(("127.0.0.1", 0), make_handler(name, replies, transcript, greylist, delays, drip,
                                                       first_greeting, None if lines_every is None else float(lines_every)))
        print(name, server.server_address[1])
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()


main()
