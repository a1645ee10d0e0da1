"""A local SMTP peer for the demo and the tests: stores every message it accepts.

Usage: mail_catcher.py --port N --dir FOLDER [--cert PEM --key PEM]
With a certificate it offers STARTTLS. Each message becomes FOLDER/NNNN.eml; a line
"READY" on standard output says it is listening.
"""
import argparse
import asyncio
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = os.path.join(self.folder, f"{self.count:04d}.eml")
        tmp = name + ".part"
        with open(tmp, "wb") as f:
            f.write(f"X-Envelope-From: {envelope.mail_from}\r\n".encode())
            f.write(f"X-Envelope-To: {','.join(envelope.rcpt_tos)}\r\n".encode())
            f.write(f"X-Mail-Options: {' '.join(envelope.mail_options)}\r\n".encode())
            f.write(f"X-TLS: {'yes' if session.ssl else 'no'}\r\n".encode())
            f.write(envelope.original_content)
        os.rename(tmp, name)  # readers see whole messages only
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--hostname", default="127.0.0.1")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    handler = Store(args.dir)
    controller = Controller(handler, hostname=args.hostname, port=args.port, tls_context=tls,
                            require_starttls=False, decode_data=False, enable_SMTPUTF8=True)
    controller.start()
    print("READY", flush=True)
    try:
        asyncio.new_event_loop().run_until_complete(asyncio.Event().wait())
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
