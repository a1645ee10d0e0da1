"""An accepting SMTP server for the mailer tests, built on aiosmtpd.

Usage: aiosmtpd_peer.py CERT KEY RECORD_FILE

Listens on 127.0.0.1 on a free port, offers STARTTLS with CERT/KEY, 8BITMIME and
SMTPUTF8, and appends one line per accepted message to RECORD_FILE before it answers
the end of data: five tab-separated Base64 fields, the envelope sender, the MAIL
parameters joined by spaces, the recipients joined by LF, "tls" or "plain", and the
message as received (dots already removed). Prints the port on standard output once it
listens, and exits when its standard input closes.
"""

import asyncio
import base64
import ssl
import sys

from aiosmtpd.smtp import SMTP


class Recorder:
    def __init__(self, path):
        self.path = path

    async def handle_DATA(self, server, session, envelope):
        fields = [
            envelope.mail_from.encode("utf-8"),
            " ".join(envelope.mail_options).encode("utf-8"),
            "\n".join(envelope.rcpt_tos).encode("utf-8"),
            b"tls" if session.ssl is not None else b"plain",
            envelope.original_content,
        ]
        line = b"\t".join(base64.b64encode(f) for f in fields) + b"\n"
        with open(self.path, "ab") as f:
            f.write(line)
        return "250 OK"


async def main():
    cert, key, record_file = sys.argv[1:4]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    handler = Recorder(record_file)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(handler, tls_context=context, enable_SMTPUTF8=True, hostname="peer.test"),
        "127.0.0.1",
        0,
    )
    print(server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
